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

import { randomBytes } from 'node:crypto';
import {
  Children, launchChromium, requireBinaries, requireChromium, startTunnel, withDeadline,
} from './harness.mjs';

const [serverBinary, clientBinary, appBinary] = process.argv.slice(2);
requireBinaries('node demo_test.mjs DEVSERVER_BINARY CLIENT_BINARY DEMO_APP_BINARY', [serverBinary, clientBinary, appBinary]);
const browserKit = await requireChromium();
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const children = new Children();
let browser;

async function runDemo() {
  const app = children.start('ferrowyn-demo-app', appBinary, ['--listen', '127.0.0.1', '--port', '0']);
  const [, appPort] = await children.waitLine(app, /^listening http:\/\/127\.0\.0\.1:(\d+)\/$/);
  const { visitorURL, code } = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: appPort,
  });

  browser = await launchChromium(browserKit);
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
  await children.stopAll();
}

test('the tunnel starts and the page runs in Chromium', () => {
  if (setupError) {
    children.report();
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
