// Load check of the live dashboard in headless chromium against the in-page mock:
// 32 sensors x 4 channels at 1 Hz with 8 trend widgets of 4 channels each.
//   npm run build && npx vite preview --port 4173 &   then   node e2e/perf.mjs http://127.0.0.1:4173
// Options after the URL: SECONDS of busy-time measurement (default 15), WIDGETS (default 8), and flags:
//   --fps=S          seconds of the frame-rate and long-task measurement that follows (default 10)
//   --profile=FILE   also records a CPU profile of the measured window (open it in DevTools) and prints
//                    the functions with the most self time
//   --trace=FILE     also records a DevTools trace of the measured window and prints the renderer
//                    main thread's time per event name (Paint, Layout, FunctionCall, ...)
//   --height=PX      window height (default 900: about 3 of the 8 stacked widgets are in or near view; 3300 shows all)
// Prints main-thread busy time from the DevTools protocol (Performance.getMetrics deltas: TaskDuration,
// ScriptDuration, LayoutDuration, RecalcStyleDuration), then frames per second, long-task time and JS heap.
// On a machine loaded by builds fps is noisy; busy time per second of wall time is the figure to compare.
import { writeFile } from 'node:fs/promises';
import { launchBrowser, openPage } from './browser.mjs';

const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const flags = Object.fromEntries(
  process.argv
    .slice(2)
    .filter((a) => a.startsWith('--'))
    .map((a) => {
      const [k, v] = a.slice(2).split('=');
      return [k, v ?? 'true'];
    }),
);
const base = positional[0] || 'http://127.0.0.1:4173';
const seconds = Number(positional[1] || 15);
const widgets = Number(positional[2] ?? 8);
const fpsSeconds = Number(flags.fps ?? 10);

function metricMap(list) {
  return Object.fromEntries(list.metrics.map((m) => [m.name, m.value]));
}

/** Self time per function of a CPU profile, largest first. */
function topFunctions(profile, n = 25) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const dt = profile.timeDeltas ?? [];
  profile.samples.forEach((id, i) => {
    const node = byId.get(id);
    if (!node) return;
    const cf = node.callFrame;
    const file = (cf.url || '').split('/').pop();
    const key = `${cf.functionName || '(anonymous)'} ${file}:${cf.lineNumber + 1}:${cf.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

/** Time per event name on the renderer's main thread (nested events are counted in each of their names). */
function mainThreadTimes(events, n = 30) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const sums = new Map();
  for (const e of events) {
    if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X' || !e.dur) continue;
    sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
  }
  return [...sums.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

const { context, close } = await launchBrowser({ viewport: { width: 1440, height: Number(flags.height ?? 900) } });
try {
  const { page, problems } = await openPage(context, `${base}/?mock=32#/`);
  await page.waitForSelector('text=Load sensor 32');
  for (let i = 0; i < widgets; i++) {
    await page.getByRole('button', { name: 'Trend' }).click();
    await page.getByRole('checkbox', { name: /Select all channels of/ }).nth(i).click();
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.waitForSelector('role=dialog', { state: 'detached' });
  }
  // The chart code loads with the first chart; measure after it has settled.
  if (widgets > 0) await page.waitForSelector('[data-testid="live-trend"] canvas', { timeout: 120000 });
  await page.waitForTimeout(5000);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  if (flags.profile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  const traceEvents = [];
  if (flags.trace) {
    cdp.on('Tracing.dataCollected', (m) => traceEvents.push(...m.value));
    await cdp.send('Tracing.start', {
      categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8,blink,cc,toplevel',
      transferMode: 'ReportEvents',
    });
  }
  // Busy time first, while nothing but the page runs: a frame-counting loop would itself keep the
  // renderer producing frames and add to the figure.
  const before = metricMap(await cdp.send('Performance.getMetrics'));
  await page.waitForTimeout(seconds * 1000);
  const after = metricMap(await cdp.send('Performance.getMetrics'));
  const wall = after.Timestamp - before.Timestamp;
  const delta = (name) => after[name] - before[name];
  const share = (name) => Math.round((1000 * delta(name)) / wall) / 10;
  const busy = {
    wallS: Math.round(wall * 10) / 10,
    taskPct: share('TaskDuration'),
    scriptPct: share('ScriptDuration'),
    layoutPct: share('LayoutDuration'),
    stylePct: share('RecalcStyleDuration'),
    taskMsPerS: Math.round((1000 * delta('TaskDuration')) / wall),
  };
  const result = await page.evaluate(async (secs) => {
    let longTasks = 0;
    let longCount = 0;
    const obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        longTasks += e.duration;
        longCount++;
      }
    });
    try {
      obs.observe({ type: 'longtask', buffered: false });
    } catch {
      /* not supported */
    }
    let frames = 0;
    let worst = 0;
    let last = performance.now();
    const end = last + secs * 1000;
    await new Promise((resolve) => {
      const step = (now) => {
        frames++;
        worst = Math.max(worst, now - last);
        last = now;
        if (now < end) requestAnimationFrame(step);
        else resolve();
      };
      requestAnimationFrame(step);
    });
    obs.disconnect();
    const mem = performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : null;
    return { fps: frames / secs, worstFrameMs: Math.round(worst), longTaskMs: Math.round(longTasks), longCount, heapMB: mem };
  }, fpsSeconds);
  console.log(
    JSON.stringify({ sensors: 32, channels: 128, trendWidgets: widgets, seconds, ...busy, fpsSeconds, ...result, fps: Math.round(result.fps * 10) / 10 }),
  );
  if (flags.profile) {
    const { profile } = await cdp.send('Profiler.stop');
    await writeFile(flags.profile, JSON.stringify(profile));
    for (const [name, ms] of topFunctions(profile)) console.log(`${ms.toFixed(0).padStart(7)} ms  ${name}`);
  }
  if (flags.trace) {
    const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.end');
    await done;
    await writeFile(flags.trace, JSON.stringify({ traceEvents }));
    for (const [name, ms] of mainThreadTimes(traceEvents)) console.log(`${ms.toFixed(0).padStart(7)} ms  ${name}`);
  }
  if (problems.length) console.log(`console errors:\n${problems.join('\n')}`);
} finally {
  await close();
}
