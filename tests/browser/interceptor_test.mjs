// The interceptor script in a real browser: headless Chromium opens the test
// page through ferrowyn_prefix_page_server, which serves it under the tunnel
// prefix /abc as the client relays it. The page builds URLs at run time
// through the browser interfaces that the interceptor hooks (and carries
// static URLs that the server-side rules rewrite); the server records each
// request path. Every path that the page asks for must arrive with the
// prefix, and none without it, apart from the known gaps marked in `rows`.
//
// Usage: node interceptor_test.mjs SERVER_BINARY
// Exits with 77 (skipped) when Chromium, playwright-core (tests/browser/setup
// installs it) or Node.js 20 is missing.
// Environment: FERROWYN_CHROMIUM names the browser (default /usr/bin/chromium).

import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchChromium, requireBinaries, requireChromium, withDeadline } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const prefix = '/abc';

const serverBinary = process.argv[2];
requireBinaries('node interceptor_test.mjs SERVER_BINARY', [serverBinary]);
const browserKit = await requireChromium();
const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;

// What the page asks for, by the browser interface it uses. `sent` is the
// root-relative URL the page uses; it must arrive as `want` (by default the
// prefix followed by `sent`), and none of `unwanted` (by default `sent`) may
// arrive. `skip` gives a reason to leave a row out, from the page's results.
// `gap` marks what the interceptor cannot yet keep inside the prefix: the
// unprefixed request is reported as a known gap (TODO) rather than a failure,
// and `gap.prefixedToo` says whether the prefixed request must arrive anyway.
const insertedTooLate =
  'the browser starts the fetch as the element is inserted, before the MutationObserver ' +
  'callback (a microtask) rewrites the attribute';
const rows = [
  // Rewritten by the server-side HTML rules.
  { name: 'static <link href>', sent: '/static/style.css' },
  { name: 'static <script src>', sent: '/static/app.js' },
  { name: 'static url( in <style>', sent: '/static/bg.png' },
  { name: 'static <img src>', sent: '/static/logo.png' },
  { name: 'static srcset', sent: '/static/srcset.png' },
  { name: 'static <iframe src>', sent: '/static/frame' },
  { name: 'static <a href> clicked', sent: '/static/link' },
  // Built at run time: only the interceptor script can prefix these.
  { name: 'fetch', sent: '/api/fetch' },
  { name: 'fetch of a path that begins like the prefix', sent: '/abc-data' },
  {
    name: 'fetch of a path that has the prefix',
    sent: '/abc/api/prefixed',
    want: '/abc/api/prefixed',
    unwanted: ['/abc/abc/api/prefixed'],
  },
  { name: 'XMLHttpRequest', sent: '/api/xhr', tunnelPrefixHeader: prefix },
  { name: 'EventSource', sent: '/api/sse' },
  { name: 'history.pushState', sent: '/state' },
  { name: 'history.replaceState', sent: '/replaced' },
  {
    name: 'window.open',
    sent: '/popup',
    skip: (r) => r.popupBlocked && 'the browser blocked the popup (window.open returned null)',
  },
  { name: 'img.src property', sent: '/img/a.png' },
  { name: 'a.href property', sent: '/assigned' },
  { name: 'link.href property', sent: '/assigned.css' },
  { name: 'script.src property', sent: '/assigned.js' },
  { name: 'iframe.src property', sent: '/assigned-frame' },
  { name: 'audio.src property', sent: '/assigned.ogg' },
  { name: 'navigator.sendBeacon', sent: '/api/beacon' },
  { name: 'inserted link click', sent: '/clicked' },
  // Markup given as text: rewritten before the browser parses it (and
  // starts its fetches).
  { name: 'insertAdjacentHTML img', sent: '/inserted.png' },
  { name: 'insertAdjacentHTML nested img', sent: '/inserted-nested.png' },
  { name: 'insertAdjacentHTML stylesheet', sent: '/inserted.css' },
  { name: 'inserted script (setAttribute src)', sent: '/inserted.js' },
  { name: 'insertAdjacentHTML form', sent: '/inserted-form' },
  { name: 'innerHTML img', sent: '/markup/inner.png' },
  { name: 'innerHTML stylesheet', sent: '/markup/inner.css' },
  { name: 'outerHTML img', sent: '/markup/outer.png' },
  { name: 'createContextualFragment script', sent: '/markup/fragment.js' },
  { name: 'document.write of an img', sent: '/written/write.png' },
  { name: 'document.writeln of a script', sent: '/written/writeln.js' },
  { name: 'a fragment fetched and inserted', sent: '/fragment.html' },
  { name: 'the img of an inserted fragment', sent: '/fragment/frag.png' },
  // Forms made by script, their action set as a property.
  { name: 'script-made form, submit()', sent: '/made/submit' },
  { name: 'script-made form, requestSubmit()', sent: '/made/request-submit' },
  // Workers: the constructor's URL, and what the worker's own script asks
  // for (its prelude, added by the client, has the hooks).
  { name: 'new Worker', sent: '/workers/dedicated.js' },
  { name: 'fetch in a worker', sent: '/workers/from-worker' },
  { name: 'importScripts in a worker', sent: '/workers/imported.js' },
  ...[['new SharedWorker', '/workers/shared.js'], ['fetch in a shared worker', '/workers/from-shared']].map(
    ([name, sent]) => ({ name, sent, skip: (r) => !r.sharedWorkers && 'this browser has no SharedWorker' })),
  ...[['serviceWorker.register', '/workers/sw.js'], ['fetch in a service worker', '/workers/from-sw']].map(
    ([name, sent]) => ({ name, sent, skip: (r) => !r.serviceWorkers && 'this browser has no service workers' })),
  { name: 'fetch after the script ran a second time', sent: '/api/after-second-run' },
  // URLs the page makes in other ways: WebSocket, same-origin absolute URLs,
  // attributes of elements already in the page, navigations.
  { name: 'WebSocket, root-relative', sent: '/ws/relative' },
  { name: 'WebSocket, same-origin ws://', sent: '/ws/absolute' },
  { name: 'fetch of a URL object', sent: '/api/url-object' },
  { name: 'fetch of a Request, same-origin absolute', sent: '/api/request' },
  { name: 'XMLHttpRequest, same-origin absolute', sent: '/api/xhr-absolute' },
  { name: 'setAttribute src of an existing img', sent: '/attr/img.png' },
  { name: 'setAttribute action of an existing form', sent: '/attr/form' },
  { name: 'setAttribute formaction of an existing button', sent: '/attr/formaction' },
  ...['href', 'assign', 'replace', 'window'].map((how) => ({
    name: `location ${how} in a page`,
    sent: `/nav/${how}`,
    skip: (r) => !r.navigationAPI && 'this browser has no Navigation API to see the navigation first',
  })),
  ...[['window', ''], ['href', '/href'], ['assign', '/assign']].map(([how, suffix]) => ({
    name: `a new window navigated by its opener (${how})`,
    sent: `/nav/popup${suffix}`,
    skip: (r) => r.blankPopupBlocked && 'the browser blocked the popup',
  })),
  {
    name: 'location.assign',
    sent: '/landing',
    skip: (r) => !r.navigationAPI && 'this browser has no Navigation API to see the navigation first',
  },
].map((r) => ({ want: prefix + r.sent, unwanted: [r.sent], ...r }));
// Requests the browser makes of its own accord, outside the tunnel's paths.
const ownRequests = new Set(['/favicon.ico']);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the server; resolves with its port, read from its first line.
function startServer() {
  const child = spawn(serverBinary, [join(here, 'interceptor_page.html')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`server exited (${code}) before printing its port`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  return { child, port: withDeadline(port, 10000, 'server start') };
}

async function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end();  // the server stops at end of input
  try {
    await withDeadline(exited, 5000, 'server stop');
  } catch {
    child.kill('SIGKILL');
  }
}

async function readLog(port) {
  const res = await withDeadline(fetch(`http://127.0.0.1:${port}/__log`), 5000, 'log');
  return res.json();
}

// What runPage has started, for stopping it also when it overruns.
const running = { server: null, browser: null };
async function stopAll() {
  if (running.browser) await running.browser.close().catch(() => {});
  if (running.server) await stopServer(running.server.child);
}

// Runs the page; gives the page's results and the server's log.
async function runPage() {
  const server = (running.server = startServer());
  const port = await server.port;
  const browser = (running.browser = await launchChromium(browserKit));
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`http://127.0.0.1:${port}${prefix}/`);
  await page.waitForFunction(() => window.__interceptorTest && window.__interceptorTest.done, null, {
    timeout: 30000,
  });
  const results = await page.evaluate(() => window.__interceptorTest);

  // The last step navigates away: wherever it lands, the page is gone.
  const landed = page.waitForURL((url) => url.pathname.endsWith('/landing'), { timeout: 10000 });
  await page.evaluate(() => window.__interceptorTestFinish()).catch(() => {});
  await landed;

  // Requests still in flight (popup, stylesheets) come in shortly: wait,
  // bounded, until every expected path has arrived.
  let log = [];
  for (let i = 0; i < 50; i++) {
    log = await readLog(port);
    const paths = new Set(log.map((e) => e.path));
    if (rows.every((r) => paths.has(r.want) || r.unwanted.some((u) => paths.has(u)))) break;
    await sleep(100);
  }
  return { results, log };
}

let outcome;
let setupError;
try {
  outcome = await withDeadline(runPage(), 90000, 'browser run');
} catch (e) {
  setupError = e;
} finally {
  await stopAll();
}

test('the page runs in Chromium and reports', () => {
  if (setupError) throw setupError;
  for (const [step, status] of Object.entries(outcome.results.steps)) assert.equal(status, 'ran', step);
});

if (outcome) {
  const { results, log } = outcome;
  const paths = log.map((e) => e.path);
  const arrived = (path) => paths.includes(path);
  const skipReason = new Map(rows.map((r) => [r, (r.skip && r.skip(results)) || false]));

  for (const row of rows) {
    const title = `${row.name}: ${row.sent} arrives as ${row.want}`;
    const skip = skipReason.get(row);
    const checkWanted = () => {
      assert.ok(arrived(row.want), `${row.want} never arrived; paths: ${paths.join(' ')}`);
      assert.equal(paths.filter((p) => p === row.want).length, 1, `${row.want} arrived more than once`);
      if (row.tunnelPrefixHeader !== undefined) {
        const entry = log.find((e) => e.path === row.want);
        assert.equal(entry.tunnelPrefix, row.tunnelPrefixHeader, 'X-Tunnel-Prefix');
      }
    };
    const checkUnwanted = () => {
      for (const u of row.unwanted) assert.ok(!arrived(u), `${u} arrived`);
    };
    if (!row.gap) {
      test(title, { skip }, () => {
        checkWanted();
        checkUnwanted();
      });
      continue;
    }
    test(title, { skip, todo: row.gap.prefixedToo ? false : row.gap.reason }, checkWanted);
    test(`${row.name}: ${row.unwanted.join(', ')} never arrives`, { skip, todo: row.gap.reason }, checkUnwanted);
  }

  test('workers run their scripts with the prelude', { skip: !results.workers && 'the page did not run' }, () => {
    assert.equal(results.workers.dedicated, 'done');
    if (results.sharedWorkers) assert.equal(results.workers.shared, 'done');
    if (results.serviceWorkers) {
      assert.equal(results.workers.serviceWorkerScope, prefix + '/', 'the scope moves under the prefix');
      assert.notEqual(results.workers.serviceWorker, 'redundant', 'the service worker failed to install');
      assert.notEqual(results.workers.serviceWorker, 'installing');
    }
    const asWorker = log.filter((e) => e.fetchDest === 'worker' || e.fetchDest === 'sharedworker' ||
      e.fetchDest === 'serviceworker').map((e) => e.path);
    assert.ok(asWorker.includes(prefix + '/workers/dedicated.js'), asWorker.join(' '));
  });

  test('a fragment comes without the script; the script runs once per window', () => {
    assert.equal(results.fragmentHasScript, false, 'the fetched template got the script');
    assert.equal(results.fragmentRoots, 1, 'the template has one root element');
    assert.equal(results.ranOnce, true, 'a second run of the script hooked again');
  });

  test('no other request leaves the prefix', () => {
    const excused = new Set([...ownRequests]);
    for (const r of rows) if (r.gap || skipReason.get(r)) r.unwanted.forEach((u) => excused.add(u));
    const stray = paths.filter((p) => !p.startsWith(prefix + '/') && !excused.has(p));
    assert.deepEqual(stray, []);
  });

  for (const [row, why] of skipReason) if (why) console.log(`# not checked here: ${row.name}: ${why}`);
}
