// What the browser tests share: the checks that decide whether they can run
// (exit status 77 means skipped), deadlines, child programs read line by
// line, and headless Chromium.
//
// Environment: FERROWYN_CHROMIUM names the browser (default /usr/bin/chromium).

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const skipExit = 77;

export function skipAll(why) {
  console.log(`SKIP: ${why}`);
  process.exit(skipExit);
}

// Exits with a usage message unless every path in `binaries` exists.
export function requireBinaries(usage, binaries) {
  for (const binary of binaries) {
    if (!binary || !existsSync(binary)) {
      console.error(`usage: ${usage} (not found: ${binary})`);
      process.exit(2);
    }
  }
}

// Node.js 20, Chromium and playwright-core, or the test is skipped.
export async function requireChromium() {
  if (Number(process.versions.node.split('.')[0]) < 20) skipAll(`needs Node.js 20 or later, not ${process.version}`);
  const executablePath = process.env.FERROWYN_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(executablePath)) skipAll(`no Chromium at ${executablePath} (Debian package chromium)`);
  try {
    const { chromium } = await import('playwright-core');
    return { chromium, executablePath };
  } catch (e) {
    skipAll(`playwright-core is not installed (run tests/browser/setup): ${e.message}`);
  }
}

export function launchChromium({ chromium, executablePath }) {
  return chromium.launch({
    executablePath,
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
}

export function withDeadline(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Child programs, stopped by id at the end whatever happened. Each one's
// output is kept (for the report on failure) and its standard output read
// line by line by `waitLine`.
export class Children {
  constructor() {
    this.all = [];
  }

  start(name, binary, args, options = {}) {
    const child = spawn(binary, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    const entry = { name, child, lines: [], output: '', waiters: [], exited: null };
    this.all.push(entry);
    const wake = () => entry.waiters.slice().forEach((w) => w());
    child.on('error', (e) => {
      entry.exited = `failed to start: ${e.message}`;
      wake();
    });
    child.on('exit', (code, signal) => {
      entry.exited = `exited (${signal || code})`;
      wake();
    });
    // Some programs (Python's logging) write what they do to standard error:
    // both streams are read as lines.
    for (const stream of [child.stdout, child.stderr]) {
      createInterface({ input: stream }).on('line', (line) => {
        entry.lines.push(line);
        entry.output += line + '\n';
        wake();
      });
    }
    return entry;
  }

  // Resolves with the match of the first line of `entry` that `pattern`
  // matches, at most `ms` from now; rejects when the program ends first.
  waitLine(entry, pattern, ms = 10000) {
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

  // Stops the programs in the reverse order of their start (the client
  // before the server, so that it does not reconnect to a stopped server):
  // SIGTERM, then SIGKILL after 5 s.
  async stopAll() {
    for (const { child } of [...this.all].reverse()) {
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

  report() {
    for (const { name, output } of this.all) console.log(`--- ${name}\n${output}`);
  }
}

// Starts the dev server (with `serverArgs` besides its ports and key) and
// the client in front of a local service at 127.0.0.1:servicePort (with
// `clientArgs` besides, and `clientEnv` added to its environment); resolves
// once the client is connected, with the visitor address of the tunnel, its
// code, and both programs' entries.
export async function startTunnel(children, {
  serverBinary, clientBinary, key, servicePort, serverArgs = [], clientArgs = [], clientEnv = null,
}) {
  const server = children.start('ferrowyn-devserver', serverBinary,
    ['--key', key, '--port', '0', '--http-port', '0', ...serverArgs]);
  const [, controlPort] = await children.waitLine(server, /^control ws:\/\/127\.0\.0\.1:(\d+)\/ws$/);
  const [, visitorURL, code] = await children.waitLine(server, /^visitors (http:\/\/127\.0\.0\.1:\d+\/([^/]+)\/)$/);
  const client = children.start('ferrowyn-client', clientBinary, [
    '--key', key, '--server', `127.0.0.1:${controlPort}`,
    '--host', '127.0.0.1', '--port', String(servicePort), '--no-p2p', ...clientArgs,
  ], clientEnv ? { env: { ...process.env, ...clientEnv } } : {});
  await children.waitLine(server, /^client connected/);
  return { server, client, visitorURL, code };
}
