// A real third-party web application through the tunnel, as a visitor uses
// it: the Jupyter Notebook server from Debian (package jupyter-notebook),
// password-protected, on a loopback port, behind ferrowyn-client and
// ferrowyn-devserver; headless Chromium works with it under the tunnel
// prefix. Jupyter sets an _xsrf cookie and a login cookie, refuses a form
// or API call without the matching _xsrf token, compares a WebSocket's
// Origin with its Host, talks to its kernel over a WebSocket and opens a new
// notebook in a new window that it navigates from the opener.
//
// The visitor logs in, creates a notebook, runs a cell in its kernel and
// sees the result, saves, sees the notebook listed and on disk, and logs
// out. No request may leave the prefix.
//
// Usage: node jupyter_test.mjs DEVSERVER_BINARY CLIENT_BINARY
// Exits with 77 (skipped) when jupyter-notebook, Chromium, playwright-core
// or Node.js 20 is missing.

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Children, launchChromium, requireBinaries, requireChromium, skipAll, startTunnel, withDeadline,
} from './harness.mjs';

const [serverBinary, clientBinary] = process.argv.slice(2);
requireBinaries('node jupyter_test.mjs DEVSERVER_BINARY CLIENT_BINARY', [serverBinary, clientBinary]);
const jupyter = '/usr/bin/jupyter-notebook';
const python = '/usr/bin/python3';
if (!existsSync(jupyter) || !existsSync(python)) skipAll('no Jupyter Notebook (Debian package jupyter-notebook)');
const browserKit = await requireChromium();
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const children = new Children();
const home = mkdtempSync(join(tmpdir(), 'ferrowyn-jupyter-'));
let browser;

// A free loopback port for Jupyter, which cannot print the port it bound.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startJupyter(password) {
  const hash = execFileSync(python, ['-c', 'import sys; from notebook.auth import passwd; print(passwd(sys.argv[1]))', password],
    { encoding: 'utf8' }).trim();
  const port = await freePort();
  const notebooks = join(home, 'notebooks');
  execFileSync('mkdir', ['-p', notebooks]);
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: home,
    JUPYTER_CONFIG_DIR: join(home, 'config'),
    JUPYTER_DATA_DIR: join(home, 'data'),
    JUPYTER_RUNTIME_DIR: join(home, 'runtime'),
    IPYTHONDIR: join(home, 'ipython'),
  };
  const app = children.start('jupyter-notebook', jupyter, [
    '--no-browser', '--allow-root', '--ip=127.0.0.1', `--port=${port}`, '--port-retries=0',
    `--notebook-dir=${notebooks}`, `--NotebookApp.password=${hash}`, '--NotebookApp.token=',
  ], { env, cwd: home });
  await children.waitLine(app, /Jupyter Notebook .* is running at/, 30000);
  return { app, port, notebooks };
}

async function runJupyter() {
  const password = randomBytes(12).toString('base64url');
  const { port, notebooks } = await startJupyter(password);
  const { visitorURL, code } = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: port,
  });
  const prefix = `/${code}`;

  browser = await launchChromium(browserKit);
  const context = await browser.newContext();
  context.setDefaultTimeout(20000);
  const requested = [];
  context.on('request', (r) => requested.push(`${r.method()} ${new URL(r.url()).pathname}`));
  const page = await context.newPage();
  const seen = {};

  // Jupyter sends the visitor from / to /tree, and from there to its login.
  await page.goto(visitorURL);
  await page.waitForURL((url) => url.pathname === `${prefix}/login`);
  seen.loginURL = new URL(page.url()).pathname + new URL(page.url()).search;
  await page.fill('#password_input', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === `${prefix}/tree`),
    page.click('#login_submit'),
  ]);
  seen.cookies = (await context.cookies()).map(({ name, path }) => ({ name, path }));

  // A new notebook opens in a new window, which the tree page navigates
  // once the server has created the file.
  await page.click('#new-dropdown-button');
  const [notebook] = await Promise.all([
    context.waitForEvent('page'),
    page.click('#kernel-python3 a'),
  ]);
  await notebook.waitForURL((url) => url.pathname.startsWith(`${prefix}/notebooks/`));
  seen.notebookURL = new URL(notebook.url()).pathname;
  // The kernel is reached over a WebSocket.
  await notebook.waitForFunction(() => window.IPython?.notebook?.kernel?.is_connected(), null, { timeout: 30000 });
  await notebook.click('div.input_area');
  await notebook.keyboard.type('print(6 * 7)');
  await notebook.keyboard.press('Shift+Enter');
  seen.output = await (await notebook.waitForSelector('div.output_subarea pre')).textContent();
  await notebook.keyboard.press('Control+s');
  await notebook.waitForFunction(() => /saved/i.test(document.querySelector('#notification_notebook')?.textContent || '')
    || /Last Checkpoint/.test(document.querySelector('#save_widget')?.textContent || ''));
  await notebook.close();

  // The tree lists the new notebook; the file on disk holds the output.
  await page.reload();
  seen.listed = await (await page.waitForSelector('#notebook_list a.item_link[href$=".ipynb"]')).getAttribute('href');
  seen.files = readdirSync(notebooks).filter((f) => f.endsWith('.ipynb'));
  seen.saved = seen.files.length === 1 ? readFileSync(join(notebooks, seen.files[0]), 'utf8') : '';

  // Logging out deletes the login cookie: the tree asks for the login again.
  await Promise.all([page.waitForURL((url) => url.pathname === `${prefix}/logout`), page.click('#logout')]);
  seen.cookiesAfterLogout = (await context.cookies()).map(({ name }) => name);
  await page.goto(`${visitorURL}tree`);
  seen.afterLogout = new URL(page.url()).pathname;
  return { prefix, port, seen, requested };
}

let outcome;
let setupError;
try {
  outcome = await withDeadline(runJupyter(), 100000, 'Jupyter run');
} catch (e) {
  setupError = e;
} finally {
  if (browser) await browser.close().catch(() => {});
  await children.stopAll();
}

test('Jupyter runs in Chromium through the tunnel', () => {
  if (setupError) {
    children.report();
    throw setupError;
  }
});

if (outcome) {
  const { prefix, port, seen, requested } = outcome;
  const loginCookie = `username-127-0-0-1-${port}`;
  test('the login page is reached under the prefix', () => {
    assert.match(seen.loginURL, new RegExp(`^${prefix}/login\\?next=`));
  });
  test('both cookies are kept, with their path under the prefix', () => {
    for (const name of ['_xsrf', loginCookie]) {
      assert.deepEqual(seen.cookies.filter((c) => c.name === name), [{ name, path: `${prefix}/` }], JSON.stringify(seen.cookies));
    }
  });
  test('the new notebook opens under the prefix and its kernel answers over the WebSocket', () => {
    assert.match(seen.notebookURL, new RegExp(`^${prefix}/notebooks/.*\\.ipynb$`));
    assert.equal(seen.output.trim(), '42');
  });
  test('the saved notebook is listed and on disk with its output', () => {
    assert.match(seen.listed, new RegExp(`^${prefix}/notebooks/.*\\.ipynb$`));
    assert.equal(seen.files.length, 1, JSON.stringify(seen.files));
    assert.match(seen.saved, /print\(6 \* 7\)/);
    assert.match(seen.saved, /"42\\n"/);
  });
  test('logging out deletes the login cookie and locks the tree again', () => {
    assert.ok(!seen.cookiesAfterLogout.includes(loginCookie), JSON.stringify(seen.cookiesAfterLogout));
    assert.equal(seen.afterLogout, `${prefix}/login`);
  });
  test('no request leaves the prefix', () => {
    const stray = requested.filter((r) => !r.split(' ')[1].startsWith(prefix + '/'));
    assert.deepEqual(stray, []);
  });
}

process.on('exit', () => rmSync(home, { recursive: true, force: true }));
