// The demo application in a real browser, through the real tunnel: the test
// starts ferrowyn-devserver, ferrowyn-demo-app and ferrowyn-client on free
// loopback ports, and headless Chromium opens the visitor address
// http://127.0.0.1:PORT/CODE/. The page, written for the root path, must
// show its style sheet applied, the result of its fetch('/api/hello'), the
// echo of its WebSocket to /ws/echo and its cookie, and its /redirect link
// must land on /CODE/landing: all of it through the tunnel prefix. Its
// WebSocket that offers the subprotocols a and tty gets the demo app's
// choice, tty, which saw both offers in that order; through a second dev
// server that does not announce ws_subprotocols that WebSocket fails, as it
// did before the extension, and the app sees no offers.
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

// The demo app's line for each WebSocket that offered subprotocols.
const offersLine = /^websocket \/ws\/echo: offered (.*); chose (.*)$/;

// Resolves with the matches of the first `count` lines of `entry` that
// `pattern` matches, at most `ms` from now.
function waitLines(entry, pattern, count, ms = 10000) {
  const found = new Promise((resolve, reject) => {
    const check = () => {
      const lines = entry.lines.filter((l) => pattern.test(l));
      if (lines.length >= count) resolve(lines.slice(0, count).map((l) => l.match(pattern)));
      else if (entry.exited) reject(new Error(`${entry.name} ${entry.exited} with ${lines.length} of ${count} lines`));
      else return false;
      entry.waiters = entry.waiters.filter((w) => w !== check);
      return true;
    };
    if (!check()) entry.waiters.push(check);
  });
  return withDeadline(found, ms, `${entry.name}: ${count} lines ${pattern}`);
}

// Opens the page at `url` and waits until its script has filled in every
// row (a row that stays "waiting" is a failure); gives what it shows.
async function visitPage(page, url) {
  await page.goto(url);
  await page.waitForFunction(
    () => ['api', 'ws', 'subprotocol', 'cookie'].every((id) => document.getElementById(id).className !== 'waiting'),
    null,
    { timeout: 15000 },
  );
  return page.evaluate(() => {
    const row = (id) => ({ text: document.getElementById(id).textContent, cls: document.getElementById(id).className });
    const styleOn = document.getElementById('style-on');
    return {
      api: row('api'),
      ws: row('ws'),
      subprotocol: row('subprotocol'),
      cookie: row('cookie'),
      styleOnShown: getComputedStyle(styleOn).display !== 'none',
      styleOffShown: getComputedStyle(document.getElementById('style-off')).display !== 'none',
      interceptor: document.querySelectorAll('script[data-tunnel-interceptor="1"]').length,
    };
  });
}

async function runDemo() {
  const app = children.start('ferrowyn-demo-app', appBinary, ['--listen', '127.0.0.1', '--port', '0']);
  const [, appPort] = await children.waitLine(app, /^listening http:\/\/127\.0\.0\.1:(\d+)\/$/);
  const { visitorURL, code } = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: appPort,
  });
  // The same app behind a server that announces every extension but
  // ws_subprotocols.
  const without = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: appPort,
    serverArgs: ['--features', 'header_lists,streamed_responses,flow_control,streamed_requests'],
  });

  browser = await launchChromium(browserKit);
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const requested = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));

  const seen = await visitPage(page, visitorURL);
  const [[, offered, chose]] = await waitLines(app, offersLine, 1);

  await page.click('#redirect-link');
  await page.waitForURL((url) => url.pathname === `/${code}/landing`, { timeout: 10000 });
  const landing = await page.textContent('#landing');
  const tunnelRequests = [...requested];

  const seenWithout = await visitPage(page, without.visitorURL);
  // Then a WebSocket through the first tunnel that offers chat alone: the
  // app's lines before its own tell what reached it through the second.
  const chatURL = new URL('ws/echo', visitorURL);
  chatURL.protocol = 'ws:';
  const chatProtocol = await page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u, ['chat']);
    ws.onopen = () => {
      resolve(ws.protocol);
      ws.close();
    };
    ws.onclose = () => resolve('(closed before it opened)');
  }), chatURL.href);
  const chatLine = /^websocket \/ws\/echo: offered chat; chose chat$/;
  await waitLines(app, chatLine, 1);
  const before = app.lines.slice(0, app.lines.findIndex((l) => chatLine.test(l))).filter((l) => offersLine.test(l));
  return { code, seen, landing, requested: tunnelRequests, offered, chose, seenWithout, chatProtocol, before };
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
  test('a WebSocket offering subprotocols opens with the local service\'s choice', () => {
    assert.equal(seen.subprotocol.cls, 'ok', seen.subprotocol.text);
    assert.equal(seen.subprotocol.text, 'tty: echoed hello over tty');
    assert.equal(outcome.chatProtocol, 'chat');
  });
  test('the local service saw the offers in their order', () => {
    assert.equal(outcome.offered, 'a, tty');
    assert.equal(outcome.chose, 'tty');
  });
  test('without ws_subprotocols that WebSocket fails as before, and the offers stay behind', () => {
    const { seenWithout } = outcome;
    assert.equal(seenWithout.subprotocol.cls, 'failed', seenWithout.subprotocol.text);
    assert.equal(seenWithout.ws.cls, 'ok', seenWithout.ws.text);
    assert.equal(seenWithout.api.cls, 'ok', seenWithout.api.text);
    // Before the chat WebSocket, only the first visit's offers reached the app.
    assert.deepEqual(outcome.before, ['websocket /ws/echo: offered a, tty; chose tty']);
  });
}
