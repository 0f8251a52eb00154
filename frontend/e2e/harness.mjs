// Shared pieces of the end-to-end tests: the dev server with virtual sensors in throw-away folders,
// bridge and simulator calls from the test itself, waiting for conditions, and screenshots.
//
// Environment:
//   TARN_DEVSERVER  path of the tarnviewer-devserver binary (default: build/devserver/ of the repository)
//   TARN_E2E_LOGS   folder for screenshots and server logs (default: a new temporary folder)
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { it } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '..', '..');

/** Generous limits: the CI machine has two cores and builds may run beside the tests. */
export const TIMEOUT = {
  start: 60_000, // dev server up and listening
  action: 30_000, // one page action or expectation
  chart: 90_000, // the chart bundle (several MB) loads with the first chart
};

let logDirCache;
/** The folder for screenshots and logs; created on first use. */
export function logDir() {
  if (!logDirCache) {
    logDirCache = process.env.TARN_E2E_LOGS || path.join(tmpdir(), `tarn-e2e-logs-${process.pid}`);
    mkdirSync(logDirCache, { recursive: true });
  }
  return logDirCache;
}

export function devServerBinary() {
  return process.env.TARN_DEVSERVER || path.join(REPO_ROOT, 'build', 'devserver', 'tarnviewer-devserver');
}

/** Polls `probe` until it returns a truthy value, which is returned; fails after `timeout` ms. */
export async function waitFor(probe, { timeout = TIMEOUT.action, interval = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      const detail = last instanceof Error ? `: ${last.message}` : last === undefined ? '' : ` (last: ${JSON.stringify(last)})`;
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${detail}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Servers still running when the process ends are killed, whatever way the test run ends.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)));
}

/** A fresh folder for a dev server's data, for tests that start several servers on one folder. */
export function newDataDir(name) {
  return mkdtemp(path.join(tmpdir(), `tarn-e2e-${name}-data-`));
}

/**
 * Starts the dev server on a port of the system's choosing with fresh data and export folders, or on
 * the given data folder (`dataDir`, which the caller removes; a restart of the program).
 * Its standard error goes to `<logDir>/devserver-<name>.log`.
 */
export async function startDevServer({ name, demo = 3, dataDir: givenDataDir }) {
  const binary = devServerBinary();
  if (!existsSync(binary)) {
    throw new Error(`dev server binary not found at ${binary} (build it, or set TARN_DEVSERVER)`);
  }
  const dataDir = givenDataDir ?? (await newDataDir(name));
  const ownData = givenDataDir === undefined;
  const exportDir = await mkdtemp(path.join(tmpdir(), `tarn-e2e-${name}-export-`));
  const log = createWriteStream(path.join(logDir(), `devserver-${name}.log`), { flags: 'a' });
  const child = spawn(
    binary,
    ['--listen', '127.0.0.1:0', '--data-dir', dataDir, '--export-dir', exportDir, '--demo', String(demo)],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  running.add(child);
  child.stderr.pipe(log);

  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`dev server did not report its address in ${TIMEOUT.start} ms`)), TIMEOUT.start);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      log.write(chunk);
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    void exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`dev server exited before listening (code ${code}, signal ${signal}); see its log`));
    });
  }).catch(async (err) => {
    child.kill('SIGKILL');
    running.delete(child);
    log.end();
    if (ownData) await rm(dataDir, { recursive: true, force: true });
    await rm(exportDir, { recursive: true, force: true });
    throw err;
  });

  async function post(route, body) {
    const res = await fetch(`${url}${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status}: ${json.error ?? JSON.stringify(json)}`);
    return json;
  }

  return {
    url,
    dataDir,
    exportDir,
    /** Calls a service method as the pages do; resolves with its result, rejects with its error text. */
    async call(method, args = []) {
      const answer = await post('/bridge/call', { method, args });
      if (answer.error !== undefined && answer.error !== null) throw new Error(`${method}: ${answer.error}`);
      return answer.result;
    },
    unplug: (serial) => post('/sim/unplug', { serial }),
    /** Keeps every event the server sends from now on: `events.of(name)` lists their payload items. */
    async listen() {
      const controller = new AbortController();
      const res = await fetch(`${url}/bridge/events`, { signal: controller.signal });
      const seen = [];
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      const pump = (async () => {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          buffer += decoder.decode(value, { stream: true });
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const name = /^event: (.*)$/m.exec(block)?.[1];
            const data = /^data: (.*)$/m.exec(block)?.[1];
            if (name && data) seen.push({ name, items: JSON.parse(data) });
          }
        }
      })().catch(() => {});
      return {
        of: (name) => seen.filter((e) => e.name === name).flatMap((e) => e.items),
        async close() {
          controller.abort();
          await pump;
        },
      };
    },
    plug: (request) => post('/sim/plug', request),
    async simDevices() {
      const res = await fetch(`${url}/sim/devices`);
      return res.json();
    },
    /** Ends the server (SIGTERM, then SIGKILL after 15 s) and removes its folders (not a given data folder). */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
        const { code, signal } = await exited;
        clearTimeout(timer);
        if (signal === 'SIGKILL') log.write('\n[e2e] dev server did not stop on SIGTERM; killed\n');
        else if (code !== 0) log.write(`\n[e2e] dev server exited with code ${code}\n`);
      }
      running.delete(child);
      log.end();
      if (ownData) await rm(dataDir, { recursive: true, force: true });
      await rm(exportDir, { recursive: true, force: true });
      return exited;
    },
  };
}

/** A screenshot into the log folder. */
export async function shot(page, name) {
  const file = path.join(logDir(), `${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

/**
 * A test step that needs the page: on failure it leaves a screenshot "<prefix>-FAILED-<step>.png"
 * in the log folder before reporting the error. Steps of one `describe` run in order.
 */
export function pageStep(prefix, getPage) {
  return (name, fn) =>
    it(name, async () => {
      try {
        await fn();
      } catch (err) {
        const page = getPage();
        if (page) {
          const slug = name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60);
          await shot(page, `${prefix}-FAILED-${slug}`).catch(() => {});
        }
        throw err;
      }
    });
}
