// The local inspector's page in a real browser, with real traffic: the test
// starts ferrowyn-demo-app, ferrowyn-devserver and ferrowyn-client (with
// FERROWYN_INSPECT=127.0.0.1:PORT, and the demo app's port declared as a TCP
// port too), reads the inspector's address and token from the client's status
// line and the token file it names, and opens the page in headless Chromium.
// Then visitors go through the dev server: a GET and a POST with a JSON body
// (listed live, newest on top, the POST's details with its headers and its
// body as pretty JSON), a replay of the POST with an edited body from the
// page's form (the demo app echoes the edited body, the new entry is marked
// replay and selected), a WebSocket pass-through and a raw TCP stream (both
// in the streams panel with the bytes each way, the WebSocket's messages
// both ways), and a drop of the channel (SIGUSR1 to the dev server): the
// page shows the closed channel's event and one reconnection. The page logs
// no error on its console (a CSP violation would be one).
//
// Usage: node inspector_test.mjs DEVSERVER_BINARY CLIENT_BINARY DEMO_APP_BINARY
// Exits with 77 (skipped) when Chromium, playwright-core (tests/browser/setup
// installs it) or Node.js 20 is missing.
// Environment: FERROWYN_CHROMIUM names the browser (default /usr/bin/chromium);
// FERROWYN_SCREENSHOT, when set, is the path of a PNG screenshot of the page
// taken once the traffic is shown.

import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import {
  Children, launchChromium, requireBinaries, requireChromium, startTunnel, withDeadline,
} from './harness.mjs';

const [serverBinary, clientBinary, appBinary] = process.argv.slice(2);
requireBinaries('node inspector_test.mjs DEVSERVER_BINARY CLIENT_BINARY DEMO_APP_BINARY',
  [serverBinary, clientBinary, appBinary]);
const browserKit = await requireChromium();
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

const children = new Children();
let browser;
const consoleErrors = [];

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The client's status line names the inspector's address, and either the
// token in the URL (on a terminal) or a file that holds it.
const inspectorLine = /^.*?(http:\/\/127\.0\.0\.1:\d+\/)(\S*).*$/;
function tokenFrom(line) {
  const inURL = line.match(/[?&]token=([0-9A-Fa-f]{32,})/);
  if (inURL) return inURL[1];
  const file = line.match(/\((?:[^/)]*?)(\/[^)]+?)\s*\)\s*$/);
  if (!file) throw new Error(`no token and no token file in: ${line}`);
  const text = readFileSync(file[1], 'utf8');
  const token = text.match(/[0-9A-Fa-f]{64}/);
  if (!token) throw new Error(`no token in ${file[1]}`);
  return token[0];
}

// Raw TCP through the dev server's public port: one HTTP/1.1 request with
// Connection: close, everything read until the far side closes (the request
// side stays open until then: the stream's end comes from the local service).
function tcpExchange(port, request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    // No half-close: the tunnel carries a stream's end as a whole (the
    // local side closes after its answer, as Connection: close asks).
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks)));
  });
}

async function waitFor(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 15000 });
  } catch (e) {
    throw new Error(`the page did not show ${what}: ${e.message.split('\n')[0]}`);
  }
}

// What a row of a list shows, by its cells' classes.
function rowsOf(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].map((r) => ({
    id: Number(r.dataset.id),
    hidden: r.hidden,
    classes: r.className,
    cells: [...r.cells].map((c) => c.textContent),
  })), selector);
}

// The page's byte figure for a small count.
const smallBytes = (n) => `${n} B`;

async function runInspector() {
  const app = children.start('ferrowyn-demo-app', appBinary, ['--listen', '127.0.0.1', '--port', '0']);
  const [, appPort] = await children.waitLine(app, /^listening http:\/\/127\.0\.0\.1:(\d+)\/$/);
  const inspectPort = await freePort();
  const { server, client, visitorURL, code } = await startTunnel(children, {
    serverBinary, clientBinary, key: randomBytes(18).toString('base64url'), servicePort: appPort,
    clientArgs: ['--tcp-ports', String(appPort)],
    clientEnv: { FERROWYN_INSPECT: `127.0.0.1:${inspectPort}` },
  });
  const [, tcpPort] = await children.waitLine(server, new RegExp(`^tcp ${appPort} 127\\.0\\.0\\.1:(\\d+)$`));
  const [, inspectorURL] = await children.waitLine(client, inspectorLine);
  const line = client.lines.find((l) => inspectorLine.test(l));
  const token = tokenFrom(line);
  const inspectorAPI = (path, options = {}) => fetch(new URL(path, inspectorURL), {
    ...options, headers: { Authorization: `Bearer ${token}`, ...(options.headers || {}) },
  });

  browser = await launchChromium(browserKit);
  const page = await browser.newPage({ viewport: { width: 1400, height: 1200 } });
  page.setDefaultTimeout(15000);
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));

  await page.goto(`${inspectorURL}?token=${token}`);
  const pageURL = page.url();
  await waitFor(page, 'the channel up with the tunnel code', (c) => document.getElementById('channel-state').textContent === 'up'
    && document.getElementById('tunnel-code').textContent === c && document.body.dataset.loaded === '1', code);
  const header = await page.evaluate(() => ({
    publicURL: document.getElementById('public-url').textContent,
    reconnections: document.getElementById('reconnections').textContent,
    features: document.getElementById('features').textContent,
  }));

  // Two visitors' requests, while the page watches.
  const hello = await fetch(new URL('api/hello', visitorURL));
  const helloBody = await hello.json();
  const sent = { inspector: 'test', list: [1, 2, 3], nested: { ok: true } };
  const sentText = JSON.stringify(sent);
  const echo = await fetch(new URL('echo', visitorURL), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sentText,
  });
  const echoText = await echo.text();
  await waitFor(page, 'the GET and the POST as done exchanges', () => {
    const rows = [...document.querySelectorAll('#exchanges tbody tr.exchange')];
    const done = (path) => rows.some((r) => r.cells[2].textContent === path && r.cells[3].textContent === '200'
      && r.cells[4].textContent !== '…');
    return done('/api/hello') && done('/echo');
  });
  const listed = await rowsOf(page, '#exchanges tbody tr.exchange');

  // The text filter.
  await page.fill('#filter-text', 'echo');
  const filtered = await rowsOf(page, '#exchanges tbody tr.exchange');
  await page.fill('#filter-text', '');

  // The POST's details.
  const post = listed.find((r) => r.cells[2] === '/echo');
  await page.click(`#exchanges tbody tr[data-id="${post.id}"]`);
  await waitFor(page, "the POST's details", (id) => document.getElementById('detail-title').textContent.startsWith(`#${id} POST /echo`)
    && document.getElementById('detail-timing').textContent.includes('end +'), post.id);
  const details = await page.evaluate(() => ({
    requestHeaders: [...document.querySelectorAll('#detail-request-headers tr')].map((r) => [...r.cells].map((c) => c.textContent)),
    responseHeaders: [...document.querySelectorAll('#detail-response-headers tr')].map((r) => [...r.cells].map((c) => c.textContent)),
    requestBody: document.getElementById('detail-request-body').textContent,
    requestNote: document.getElementById('detail-request-body-note').textContent,
    responseBody: document.getElementById('detail-response-body').textContent,
  }));

  // Replay it with an edited body, from the form.
  const edited = { replayed: 'from the inspector', n: 7 };
  await page.click('#replay-button');
  await page.fill('#replay-body', JSON.stringify(edited));
  await page.click('#replay-send');
  await waitFor(page, 'the replay selected and marked', (of) => {
    const row = document.querySelector('#exchanges tbody tr.exchange.selected');
    return row && row.classList.contains('replay') && Number(row.dataset.id) > of
      && document.getElementById('detail-title').textContent.startsWith(`#${row.dataset.id} POST /echo`)
      && document.getElementById('detail-badges').textContent.includes(`replay of #${of}`);
  }, post.id);
  const replayRow = (await rowsOf(page, '#exchanges tbody tr.exchange.selected'))[0];
  const replayShown = await page.textContent('#detail-response-body');
  const replayRecord = await (await inspectorAPI(`/api/exchanges/${replayRow.id}`)).json();

  // A WebSocket pass-through, from a second page, and a raw TCP stream.
  const wsPage = await browser.newPage();
  const wsURL = new URL('ws/echo', visitorURL);
  wsURL.protocol = 'ws:';
  const wsText = 'hello to the inspector over WebSocket';
  const wsEcho = await wsPage.evaluate(([u, text]) => new Promise((resolve) => {
    const ws = new WebSocket(u, ['chat']);
    let echoed = null;
    ws.onopen = () => ws.send(text);
    ws.onmessage = (ev) => {
      echoed = ev.data;
      ws.close(1000, 'done');
    };
    ws.onclose = () => resolve(echoed);
  }), [wsURL.href, wsText]);
  await wsPage.close();
  const tcpRequest = `GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:${appPort}\r\nConnection: close\r\n\r\n`;
  const tcpAnswer = await tcpExchange(Number(tcpPort), tcpRequest);
  if (!/^HTTP\/1\.1 200 /.test(tcpAnswer.toString('latin1'))) throw new Error(`the TCP stream got no answer: ${JSON.stringify(tcpAnswer.toString('latin1'))}`);
  await waitFor(page, 'both streams closed with their bytes', ([toLocal, fromLocal]) => {
    const rows = [...document.querySelectorAll('#streams tbody tr.stream')];
    const tcp = rows.find((r) => r.classList.contains('tcp'));
    const ws = rows.find((r) => r.classList.contains('websocket'));
    return tcp && ws && tcp.cells[3].textContent === 'closed' && ws.cells[3].textContent === 'closed'
      && tcp.cells[4].textContent === toLocal && tcp.cells[5].textContent === fromLocal;
  }, [smallBytes(tcpRequest.length), smallBytes(tcpAnswer.length)]);
  const streamRows = await rowsOf(page, '#streams tbody tr.stream');
  const wsRow = streamRows.find((r) => r.classes.includes('websocket'));
  await page.click(`#streams tbody tr[data-id="${wsRow.id}"]`);
  await waitFor(page, "the WebSocket's messages", () => document.querySelectorAll('#stream-messages li.to-local').length >= 1
    && document.querySelectorAll('#stream-messages li.from-local').length >= 1);
  const messages = await page.evaluate(() => [...document.querySelectorAll('#stream-messages li')].map((li) => ({
    dir: li.querySelector('.dir').textContent, text: li.querySelector('pre').textContent,
  })));

  // The channel dropped by the dev server: the client comes back by itself.
  const connectedBefore = server.lines.filter((l) => /^client connected/.test(l)).length;
  server.child.kill('SIGUSR1');
  await withDeadline(new Promise((resolve) => {
    const check = () => {
      if (server.lines.filter((l) => /^client connected/.test(l)).length <= connectedBefore) return false;
      server.waiters = server.waiters.filter((w) => w !== check);
      resolve();
      return true;
    };
    if (!check()) server.waiters.push(check);
  }), 30000, 'the client connected again');
  await waitFor(page, 'one reconnection and the channel up', () => document.getElementById('reconnections').textContent === '1'
    && document.getElementById('channel-state').textContent === 'up');
  const events = await page.evaluate(() => [...document.querySelectorAll('#events li.event')].map((li) => ({
    what: li.querySelector('.what').textContent,
    code: li.querySelector('.code') ? li.querySelector('.code').textContent : '',
  })));

  const charts = await page.evaluate(() => ({
    canvases: document.querySelectorAll('#charts .uplot canvas').length,
    statsLoaded: Boolean(document.body.dataset.statsLoaded),
  }));
  if (process.env.FERROWYN_SCREENSHOT) {
    await page.click(`#exchanges tbody tr[data-id="${post.id}"]`);
    await waitFor(page, "the POST's details again", (id) => document.getElementById('detail-title').textContent.startsWith(`#${id} `), post.id);
    await page.click(`#streams tbody tr[data-id="${wsRow.id}"]`);
    await waitFor(page, "the WebSocket's messages again", () => document.querySelectorAll('#stream-messages li.to-local').length >= 1);
    await page.screenshot({ path: process.env.FERROWYN_SCREENSHOT, fullPage: true });
  }
  return {
    code, pageURL, token, header, hello: hello.status, helloBody, echo: echo.status, echoText, sentText, sent, listed, filtered,
    post, details, edited, replayRow, replayShown, replayRecord, wsText, wsEcho, tcpAnswer: tcpAnswer.toString('latin1'),
    streamRows, messages, events, charts, appLines: app.lines,
  };
}

let outcome;
let setupError;
try {
  outcome = await withDeadline(runInspector(), 110000, 'inspector run');
} catch (e) {
  setupError = e;
} finally {
  if (browser) await browser.close().catch(() => {});
  await children.stopAll();
}

test('the tunnel, the inspector and the page start, and the page follows the traffic', () => {
  if (setupError) {
    children.report();
    throw setupError;
  }
});

if (outcome) {
  const o = outcome;
  test('the page\'s address has lost the token, and the header shows the tunnel', () => {
    assert.ok(!o.pageURL.includes(o.token), o.pageURL);
    assert.ok(o.header.publicURL.includes(o.code), o.header.publicURL);
    assert.equal(o.header.reconnections, '0');
  });
  test('the visitors were answered through the tunnel', () => {
    assert.equal(o.hello, 200);
    assert.equal(o.helloBody.path, '/api/hello');
    assert.equal(o.echo, 200);
    assert.equal(o.echoText, o.sentText);
  });
  test('the exchanges are listed newest on top, and the filter keeps the matching ones', () => {
    const paths = o.listed.map((r) => r.cells[2]);
    assert.ok(paths.indexOf('/echo') < paths.indexOf('/api/hello'), JSON.stringify(paths));
    const getRow = o.listed.find((r) => r.cells[2] === '/api/hello');
    assert.equal(getRow.cells[1], 'GET');
    assert.equal(o.post.cells[1], 'POST');
    assert.equal(o.post.cells[5], `${Buffer.byteLength(o.sentText)} B`);
    const shown = o.filtered.filter((r) => !r.hidden).map((r) => r.cells[2]);
    assert.deepEqual(shown, ['/echo']);
  });
  test("the POST's details show its headers and its body as pretty JSON", () => {
    const type = o.details.requestHeaders.find(([n]) => n.toLowerCase() === 'content-type');
    assert.deepEqual(type && type[1], 'application/json', JSON.stringify(o.details.requestHeaders));
    assert.ok(o.details.responseHeaders.some(([n, v]) => n.toLowerCase() === 'content-type' && v === 'application/json'));
    assert.equal(o.details.requestBody, JSON.stringify(o.sent, null, 2));
    assert.ok(o.details.requestNote.includes('JSON'), o.details.requestNote);
    assert.equal(o.details.responseBody, JSON.stringify(o.sent, null, 2));
  });
  test('the replay with the edited body reached the demo app and is marked replay', () => {
    assert.equal(o.replayRow.cells[2], '/echo');
    assert.equal(o.replayRow.cells[3], '200');
    assert.equal(o.replayRecord.replay, true);
    assert.equal(o.replayRecord.replayOf, o.post.id);
    // The demo app echoes what it got: the edited body.
    assert.equal(Buffer.from(o.replayRecord.responseBody.base64, 'base64').toString(), JSON.stringify(o.edited));
    assert.equal(o.replayShown, JSON.stringify(o.edited, null, 2));
  });
  test('the WebSocket pass-through and the TCP stream are in the streams panel', () => {
    assert.equal(o.wsEcho, o.wsText);
    assert.match(o.tcpAnswer, /^HTTP\/1\.1 200 /);
    const ws = o.streamRows.find((r) => r.classes.includes('websocket'));
    assert.ok(ws.cells[2].includes('/ws/echo'), ws.cells[2]);
    assert.equal(ws.cells[4], `${o.wsText.length} B`);
    assert.equal(ws.cells[5], `${o.wsText.length} B`);
    assert.equal(ws.cells[6], '1 / 1');
    const tcp = o.streamRows.find((r) => r.classes.includes('tcp'));
    assert.equal(tcp.cells[1], 'TCP');
    assert.equal(o.appLines.filter((l) => l === 'websocket /ws/echo: offered chat; chose chat').length, 1);
  });
  test("the WebSocket's messages are shown both ways", () => {
    assert.deepEqual(o.messages.map((m) => [m.dir, m.text]), [['→', o.wsText], ['←', o.wsText]]);
  });
  test('the dropped channel is shown with its close code, then one reconnection', () => {
    const closed = o.events.find((e) => e.what === 'closed');
    assert.ok(closed, JSON.stringify(o.events));
    assert.equal(closed.code, 'code 1001');
    // Newest on top: the connection after the close comes before it.
    const i = o.events.indexOf(closed);
    assert.ok(o.events.slice(0, i).some((e) => e.what === 'connected'), JSON.stringify(o.events));
  });
  test('the three charts are drawn from the statistics', () => {
    assert.equal(o.charts.canvases, 3);
    assert.ok(o.charts.statsLoaded);
  });
  test('the page logged no error', () => {
    assert.deepEqual(consoleErrors, []);
  });
}
