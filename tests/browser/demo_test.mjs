// The demo application in a real browser, through the real tunnel: the test
// starts ferrowyn-devserver, ferrowyn-demo-app and ferrowyn-client on free
// loopback ports, and headless Chromium opens the visitor address
// http://127.0.0.1:PORT/CODE/. The page, written for the root path, must
// show its style sheet applied, the result of its fetch('/api/hello'), the
// echo of its WebSocket to /ws/echo and its cookie, and its /redirect link
// must land on /CODE/landing: all of it through the tunnel prefix.
//
// Usage: node demo_test.mjs DEVSERVER_BINARY CLIENT_BINARY DEMO_APP_BINARY
// Exits with 77 (skipped) when Chromium, playwright-core (tests/browser/setup
// installs it) or Node.js 20 is missing.
// Environment: FERROWYN_CHROMIUM names the browser (default /usr/bin/chromium).

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

const skipExit = 77;

function skipAll(why) {
  console.log(`SKIP: ${why}`);
  process.exit(skipExit);
}

const [serverBinary, clientBinary, appBinary] = process.argv.slice(2);
for (const binary of [serverBinary, clientBinary, appBinary]) {
  if (!binary || !existsSync(binary)) {
    console.error(`usage: node demo_test.mjs DEVSERVER_BINARY CLIENT_BINARY DEMO_APP_BINARY (not found: ${binary})`);
    process.exit(2);
  }
}
if (Number(process.versions.node.split('.')[0]) < 20) skipAll(`needs Node.js 20 or later, not ${process.version}`);
const chromiumPath = process.env.FERROWYN_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath)) skipAll(`no Chromium at ${chromiumPath} (Debian package chromium)`);
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  skipAll(`playwright-core is not installed (run tests/browser/setup): ${e.message}`);
}
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

function withDeadline(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The children, stopped by id at the end whatever happened.
const children = [];

// Starts a program; its output is kept (for the report on failure) and read
// line by line by `waitLine`.
function start(name, binary, args) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = { name, child, lines: [], output: '', waiters: [], exited: null };
  children.push(entry);
  child.on('error', (e) => {
    entry.exited = `failed to start: ${e.message}`;
    entry.waiters.forEach((w) => w());
  });
  child.on('exit', (code, signal) => {
    entry.exited = `exited (${signal || code})`;
    entry.waiters.forEach((w) => w());
  });
  child.stderr.on('data', (d) => (entry.output += d));
  createInterface({ input: child.stdout }).on('line', (line) => {
    entry.lines.push(line);
    entry.output += line + '\n';
    entry.waiters.forEach((w) => w());
  });
  return entry;
}

// Resolves with the first line of `entry` that `pattern` matches, at most
// `ms` from now; rejects when the program ends first.
function waitLine(entry, pattern, ms = 10000) {
  const found = new Promise((resolve, reject) => {
    const check = () => {
      const line = entry.lines.find((l) => pattern.test(l));
      if (line !== undefined) resolve(line.match(pattern));
      else if (entry.exited) reject(new Error(`${entry.name} ${entry.exited} before printing ${pattern}`));
      else return false;
      entry.waiters = entry.waiters.filter((w) => w !== check);
      return true;
    };
    if (!check()) entry.waiters.push(check);
  });
  return withDeadline(found, ms, `${entry.name}: ${pattern}`);
}

async function stopChildren() {
  // The client first, so that it does not reconnect to a stopped server.
  for (const { child } of [...children].reverse()) {
    if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) continue;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    try {
      await withDeadline(exited, 5000, 'stop');
    } catch {
      child.kill('SIGKILL');
    }
  }
}

let browser;

async function runDemo() {
  const key = randomBytes(18).toString('base64url');
  const server = start('ferrowyn-devserver', serverBinary, ['--key', key, '--port', '0', '--http-port', '0']);
  const [, controlPort] = await waitLine(server, /^control ws:\/\/127\.0\.0\.1:(\d+)\/ws$/);
  const [, visitorURL, code] = await waitLine(server, /^visitors (http:\/\/127\.0\.0\.1:\d+\/([^/]+)\/)$/);
  const app = start('ferrowyn-demo-app', appBinary, ['--listen', '127.0.0.1', '--port', '0']);
  const [, appPort] = await waitLine(app, /^listening http:\/\/127\.0\.0\.1:(\d+)\/$/);
  start('ferrowyn-client', clientBinary, [
    '--key', key, '--server', `127.0.0.1:${controlPort}`,
    '--host', '127.0.0.1', '--port', appPort, '--no-p2p',
  ]);
  await waitLine(server, /^client connected/);

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    timeout: 30000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const requested = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));

  await page.goto(visitorURL);
  // The script fills in each row; a row that stays "waiting" is a failure.
  await page.waitForFunction(
    () => ['api', 'ws', 'cookie'].every((id) => document.getElementById(id).className !== 'waiting'),
    null,
    { timeout: 15000 },
  );
  const seen = await page.evaluate(() => {
    const row = (id) => ({ text: document.getElementById(id).textContent, cls: document.getElementById(id).className });
    const styleOn = document.getElementById('style-on');
    return {
      api: row('api'),
      ws: row('ws'),
      cookie: row('cookie'),
      styleOnShown: getComputedStyle(styleOn).display !== 'none',
      styleOffShown: getComputedStyle(document.getElementById('style-off')).display !== 'none',
      interceptor: document.querySelectorAll('script[data-tunnel-interceptor="1"]').length,
    };
  });

  await page.click('#redirect-link');
  await page.waitForURL((url) => url.pathname === `/${code}/landing`, { timeout: 10000 });
  const landing = await page.textContent('#landing');
  return { code, seen, landing, requested };
}

let outcome;
let setupError;
try {
  outcome = await withDeadline(runDemo(), 90000, 'demo run');
} catch (e) {
  setupError = e;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopChildren();
}

test('the tunnel starts and the page runs in Chromium', () => {
  if (setupError) {
    for (const { name, output } of children) console.log(`--- ${name}\n${output}`);
    throw setupError;
  }
});

if (outcome) {
  const { code, seen, landing, requested } = outcome;
  const prefix = `/${code}`;

  test('the style sheet is applied', () => {
    assert.ok(seen.styleOnShown && !seen.styleOffShown, JSON.stringify(seen));
  });
  test("fetch('/api/hello') answers through the tunnel", () => {
    assert.equal(seen.api.cls, 'ok', seen.api.text);
    const body = JSON.parse(seen.api.text);
    assert.equal(body.path, '/api/hello');
    assert.equal(body.cookie, 'demo=1');
  });
  test('the WebSocket to /ws/echo echoes through the tunnel', () => {
    assert.equal(seen.ws.cls, 'ok', seen.ws.text);
    assert.equal(seen.ws.text, 'echoed: hello over WebSocket');
  });
  test('the cookie set with Path=/ is visible under the prefix', () => {
    assert.equal(seen.cookie.cls, 'ok', seen.cookie.text);
  });
  test('the interceptor script is in the page once', () => {
    assert.equal(seen.interceptor, 1);
  });
  test('the /redirect link lands on the prefixed /landing', () => {
    assert.equal(landing, 'Landing');
  });
  test('no request leaves the prefix', () => {
    const stray = requested.filter((p) => !p.startsWith(prefix + '/') && p !== '/favicon.ico');
    assert.deepEqual(stray, []);
  });
}
