// A second real application through the tunnel, of another kind than the
// notebook server: Syncthing from Debian (package syncthing), an AngularJS
// single-page application. Its page loads its views and modal dialogs as
// templates by XHR at run time (the dialog frame a directive replaces its
// element with must have a single root element), sends every call to its
// REST API with a header copied from a CSRF cookie, refuses a Host that is
// not a loopback name, asks for HTTP basic authentication and follows its
// events by long polling.
//
// Syncthing runs isolated, in a home of its own: GUI on a loopback port with
// a user and password and a known API key, its sync listener on another
// loopback port, no default folder, and no discovery, relays, NAT traversal,
// upgrades, crash or usage reports. The visitor logs in through the tunnel,
// sees the main view (folders and devices, this device's name), renames the
// device in the Settings dialog and adds a folder in the Add Folder dialog;
// both changes are checked at Syncthing's own REST API (X-API-Key, on its own
// address) and the folder on disk. The templates must reach the page as
// Syncthing sent them, no request may leave the prefix, and the page may not
// report a script error.
//
// Usage: node syncthing_test.mjs DEVSERVER_BINARY CLIENT_BINARY
// Exits with 77 (skipped) when syncthing, Chromium, playwright-core or
// Node.js 20 is missing.

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Children, launchChromium, requireBinaries, requireChromium, skipAll, startTunnel, withDeadline,
} from './harness.mjs';

const [serverBinary, clientBinary] = process.argv.slice(2);
requireBinaries('node syncthing_test.mjs DEVSERVER_BINARY CLIENT_BINARY', [serverBinary, clientBinary]);
const syncthing = '/usr/bin/syncthing';
if (!existsSync(syncthing)) skipAll('no Syncthing (Debian package syncthing)');
const browserKit = await requireChromium();
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const children = new Children();
const home = mkdtempSync(join(tmpdir(), 'ferrowyn-syncthing-'));
let browser;
// At the end, also when the script dies of an error of its own before it
// stops them: no child is left behind (each is killed by its pid), and the
// home goes.
process.on('exit', () => {
  for (const { child } of children.all) {
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  rmSync(home, { recursive: true, force: true });
});
// What the page went through, kept also when the run stops halfway: the
// step it was at, the script errors (the first line of each, once) and the
// answers of 400 and above, in order.
const trail = { step: 'start', scriptErrors: [], failedAnswers: [] };
// The templates the page loaded at run time (its XHR answers of type
// text/html), as they reached it; and where to ask Syncthing for the same.
const templates = [];
let origin;
const scriptError = (text) => {
  const line = text.split('\n')[0];
  if (!trail.scriptErrors.includes(line)) trail.scriptErrors.push(line);
};

// The name shown in the "This Device" panel, as an expression for the page.
const thisDeviceName = "document.querySelector('#device-this')?.closest('.panel')"
  + "?.querySelector('.panel-title-text')?.textContent.trim()";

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

// Sets the one element `name` inside the one element `section` of
// config.xml; throws when either is not found exactly once, so that a
// setting Syncthing no longer writes is not silently left as it was.
function setElement(xml, section, name, value) {
  const sections = xml.match(new RegExp(`<${section}[ >][\\s\\S]*?</${section}>`, 'g')) || [];
  if (sections.length !== 1) throw new Error(`config.xml: ${sections.length} <${section}> elements`);
  const element = new RegExp(`<${name}>[^<]*</${name}>`, 'g');
  const found = sections[0].match(element) || [];
  if (found.length !== 1) throw new Error(`config.xml: ${found.length} <${name}> elements in <${section}>`);
  return xml.replace(sections[0], sections[0].replace(element, `<${name}>${value}</${name}>`));
}

async function startSyncthing({ user, password, apiKey, deviceName }) {
  const config = join(home, 'config');
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: home,
    STNODEFAULTFOLDER: '1',
    STNOUPGRADE: '1',
    // Syncthing itself, without the monitor process that would otherwise
    // start it as a child: the pid the test stops is Syncthing's.
    STMONITORED: 'yes',
  };
  execFileSync(syncthing, ['generate', `--home=${config}`, '--no-default-folder', '--skip-port-probing',
    `--gui-user=${user}`, '--gui-password=-'], { env, input: password, stdio: ['pipe', 'ignore', 'ignore'] });
  const guiPort = await freePort();
  const syncPort = await freePort();
  let xml = readFileSync(join(config, 'config.xml'), 'utf8');
  const deviceID = xml.match(/<device id="([A-Z0-9-]+)" name="/)[1];
  xml = xml.replace(/(<device id="[A-Z0-9-]+" name=")[^"]*"/, `$1${deviceName}"`);
  xml = setElement(xml, 'gui', 'address', `127.0.0.1:${guiPort}`);
  xml = setElement(xml, 'gui', 'apikey', apiKey);
  for (const [name, value] of Object.entries({
    listenAddress: `tcp://127.0.0.1:${syncPort}`,
    globalAnnounceEnabled: 'false',
    localAnnounceEnabled: 'false',
    relaysEnabled: 'false',
    natEnabled: 'false',
    startBrowser: 'false',
    // Usage reporting declined and the question seen: no prompt.
    urAccepted: '-1',
    urSeen: '3',
    autoUpgradeIntervalH: '0',
    crashReportingEnabled: 'false',
  })) xml = setElement(xml, 'options', name, value);
  writeFileSync(join(config, 'config.xml'), xml);

  const app = children.start('syncthing', syncthing, [
    'serve', `--home=${config}`, '--no-browser', '--no-restart', '--no-upgrade', '--logflags=0',
  ], { env, cwd: home });
  await children.waitLine(app, new RegExp(`GUI and API listening on 127\\.0\\.0\\.1:${guiPort}$`), 30000);
  const base = `http://127.0.0.1:${guiPort}`;
  // The application's own view of its state, past the tunnel.
  const rest = async (path) => {
    const r = await fetch(base + path, { headers: { 'X-API-Key': apiKey } });
    if (!r.ok) throw new Error(`GET ${path} at Syncthing: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return { guiPort, deviceID, rest, base };
}

// Each template that reached the page against the same file from Syncthing
// itself. Syncthing's templates hold no root-relative URL, so that nothing
// in them is for the client to rewrite: they must arrive as they were sent.
async function compareTemplates() {
  const changed = [];
  let count = 0;
  for (const t of await Promise.all(templates)) {
    if (!t) continue;
    count += 1;
    const path = t.path.slice(origin.prefix.length);
    const r = await fetch(origin.base + path, { headers: { 'X-API-Key': origin.apiKey } });
    const sent = await r.text();
    if (!r.ok || sent !== t.body) changed.push(`${path}: ${sent.length} characters sent (${r.status}), ${t.body.length} arrived`);
  }
  return { count, changed };
}

async function runSyncthing() {
  const user = 'visitor';
  const password = randomBytes(12).toString('base64url');
  const firstName = 'ferrowyn-before';
  const newName = 'ferrowyn-renamed-in-browser';
  const apiKey = randomBytes(18).toString('base64url');
  const { guiPort, deviceID, rest, base } = await startSyncthing({ user, password, apiKey, deviceName: firstName });
  const { visitorURL, code } = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: guiPort,
  });
  const prefix = `/${code}`;
  origin = { base, apiKey, prefix };

  browser = await launchChromium(browserKit);
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  context.setDefaultTimeout(20000);
  const requested = [];
  context.on('request', (r) => requested.push(`${r.method()} ${new URL(r.url()).pathname}`));
  context.on('response', (r) => {
    if (r.status() >= 400) trail.failedAnswers.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
    if (r.status() === 200 && r.request().resourceType() === 'xhr' && /^text\/html/.test(r.headers()['content-type'] || '')) {
      templates.push(r.text().then((body) => ({ path: new URL(r.url()).pathname, body }), () => null));
    }
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => scriptError(`uncaught: ${e.message}`));
  // AngularJS reports what fails in a template or expression on the
  // console, not as an uncaught error.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) scriptError(m.text());
  });
  const seen = { deviceID };
  const showsName = (name) => page.waitForFunction(`${thisDeviceName} === ${JSON.stringify(name)}`);

  // The main view: both panels, this device under its name.
  trail.step = 'the main view';
  await page.goto(visitorURL);
  await showsName(firstName);
  seen.mainView = {
    addFolder: await page.locator('button', { hasText: 'Add Folder' }).isVisible(),
    addDevice: await page.locator('button', { hasText: 'Add Remote Device' }).isVisible(),
    name: await page.evaluate(thisDeviceName),
  };
  seen.cookies = (await context.cookies()).map(({ name, path }) => ({ name, path }));

  // Actions, Settings: the dialog is a template loaded now; the new name
  // goes to Syncthing in a PUT of the whole configuration.
  trail.step = 'the Settings dialog';
  await page.locator('.action-menu > a.dropdown-toggle').click();
  await page.locator('.action-menu a', { hasText: 'Settings' }).click();
  const settings = page.locator('#settings');
  await settings.locator('#DeviceName').waitFor({ state: 'visible' });
  seen.nameInDialog = await settings.locator('#DeviceName').inputValue();
  await settings.locator('#DeviceName').fill(newName);
  const [settingsPut] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `${prefix}/rest/config`),
    settings.locator('.modal-footer button', { hasText: 'Save' }).click(),
  ]);
  seen.settingsStatus = settingsPut.status();
  await settings.waitFor({ state: 'hidden' });
  await showsName(newName);
  seen.deviceAtSyncthing = await rest(`/rest/config/devices/${deviceID}`);

  // Add Folder: a label and a path in the temporary home. Syncthing
  // creates the folder and scans it; the page learns of the end of the scan
  // from the events it long-polls for, and shows the folder, shared with
  // no other device, as "Unshared".
  trail.step = 'the Add Folder dialog';
  const folderPath = join(home, 'shared');
  const label = 'Shared through the tunnel';
  await page.locator('button', { hasText: 'Add Folder' }).click();
  const editFolder = page.locator('#editFolder');
  await editFolder.locator('#folderLabel').waitFor({ state: 'visible' });
  await editFolder.locator('#folderLabel').fill(label);
  await editFolder.locator('#folderPath').fill(folderPath);
  seen.folderID = await editFolder.locator('#folderID').inputValue();
  const [folderPut] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `${prefix}/rest/config`),
    editFolder.locator('.modal-footer button', { hasText: 'Save' }).click(),
  ]);
  seen.folderStatus = folderPut.status();
  await editFolder.waitFor({ state: 'hidden' });
  const panel = page.locator('#folders .panel', { hasText: label });
  await panel.locator('.panel-status', { hasText: 'Unshared' }).waitFor({ state: 'visible', timeout: 30000 });
  seen.foldersAtSyncthing = await rest('/rest/config/folders');
  seen.folderState = (await rest(`/rest/db/status?folder=${encodeURIComponent(seen.folderID)}`)).state;
  seen.marker = existsSync(join(folderPath, '.stfolder'));
  return { prefix, seen, requested, folderPath, label, firstName, newName };
}

let outcome;
let setupError;
try {
  outcome = await withDeadline(runSyncthing(), 100000, 'Syncthing run');
} catch (e) {
  setupError = e;
} finally {
  if (origin) trail.templates = await withDeadline(compareTemplates(), 10000, 'templates').catch((e) => ({ error: e.message }));
  if (browser) await browser.close().catch(() => {});
  await children.stopAll();
}

test('Syncthing runs in Chromium through the tunnel', () => {
  if (setupError) {
    children.report();
    console.log(`--- the page\n${JSON.stringify(trail, null, 2)}`);
    throw setupError;
  }
});

if (outcome) {
  const { prefix, seen, requested, folderPath, label, firstName, newName } = outcome;
  const short = seen.deviceID.slice(0, 5);
  test('the main view shows the folders, the devices and this device by its name', () => {
    assert.deepEqual(seen.mainView, { addFolder: true, addDevice: true, name: firstName });
  });
  test('the CSRF and session cookies are kept under the prefix', () => {
    for (const name of [`CSRF-Token-${short}`, `sessionid-${short}`]) {
      const found = seen.cookies.filter((c) => c.name === name);
      assert.equal(found.length, 1, JSON.stringify(seen.cookies));
      assert.ok(found[0].path === prefix || found[0].path.startsWith(prefix + '/'), JSON.stringify(found));
    }
  });
  test('the device renamed in the Settings dialog is renamed at Syncthing', () => {
    assert.equal(seen.nameInDialog, firstName);
    assert.equal(seen.settingsStatus, 200);
    assert.equal(seen.deviceAtSyncthing.name, newName);
  });
  test('the folder added in the Add Folder dialog is at Syncthing and on disk', () => {
    assert.equal(seen.folderStatus, 200);
    assert.deepEqual(seen.foldersAtSyncthing.map(({ id, label: l, path }) => ({ id, label: l, path })),
      [{ id: seen.folderID, label, path: folderPath }]);
    assert.equal(seen.folderState, 'idle');
    assert.ok(seen.marker, `no .stfolder in ${folderPath}`);
  });
  test('the templates loaded at run time reach the page as Syncthing sent them', () => {
    assert.ok(trail.templates.count > 0, JSON.stringify(trail.templates));
    assert.deepEqual(trail.templates.changed, []);
  });
  test('the page reports no script error', () => {
    assert.deepEqual(trail.scriptErrors, []);
  });
  test('no request leaves the prefix', () => {
    const stray = requested.filter((r) => !r.split(' ')[1].startsWith(prefix + '/'));
    assert.deepEqual(stray, []);
  });
}

