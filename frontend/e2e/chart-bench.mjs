// Benchmark of live-chart redraw strategies, outside React: 8 charts of 4 lines x 500 points (the
// dashboard's trend widgets at full buffers), each given one new point per line per round, in headless
// chromium with the same plotly bundle the pages use.
//   node e2e/chart-bench.mjs [ROUNDS] [STRATEGY...]
// Prints, per strategy, the renderer main thread's busy time per round (DevTools Performance.getMetrics
// TaskDuration delta) and the layout time per round. Figures for docs/performance.md, never assertions.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const rounds = Number(args[0] || 40);
// A strategy is a "+"-joined list of: autosize (plotly measures the box on every redraw) or sized (the
// box's size passed in the layout), gl (WebGL lines), allow (tick labels never measured for overflow),
// numx (times as numbers instead of Date objects), staggered (one chart per display frame).
const all = ['autosize', 'sized', 'sized+allow', 'sized+allow+numx', 'sized+allow+staggered', 'sized+allow+gl'];
const strategies = args.length > 1 ? args.slice(1) : all;

const plotlySource = await readFile(path.join(here, '../node_modules/plotly.js/plotly.min.js'), 'utf8');

/** Runs in the page: builds the charts (kept on `window.__bench`). */
async function setup(strategy) {
  const Plotly = window.Plotly;
  const N = 500;
  const charts = 8;
  const lines = 4;
  const opts = new Set(strategy.split('+'));
  const gl = opts.has('gl');
  const sized = opts.has('sized');
  const staggered = opts.has('staggered');
  const numx = opts.has('numx');
  const overflow = opts.has('allow') ? { ticklabeloverflow: 'allow' } : {};
  document.body.innerHTML = '';
  document.body.style.cssText = 'margin:0;display:grid;grid-template-columns:repeat(2,600px);gap:10px';
  const t0 = Date.now() - N * 1000;
  const state = [];
  for (let c = 0; c < charts; c++) {
    const box = document.createElement('div');
    box.style.cssText = 'width:600px;height:240px;contain:strict';
    document.body.appendChild(box);
    const traces = [];
    for (let l = 0; l < lines; l++) {
      const x = [];
      const y = [];
      for (let i = 0; i < N; i++) {
        x.push(numx ? t0 + i * 1000 : new Date(t0 + i * 1000));
        y.push(20 + 5 * Math.sin((i + l * 40) / 30));
      }
      traces.push({ type: gl ? 'scattergl' : 'scatter', mode: 'lines', x, y, name: `S${c}/K${l}`, line: { width: 2 } });
    }
    const layout = {
      margin: { l: 26, r: 10, t: 8, b: 22 },
      paper_bgcolor: 'rgba(0,0,0,0)',
      plot_bgcolor: 'rgba(0,0,0,0)',
      showlegend: false,
      uirevision: 'u',
      datarevision: 0,
      xaxis: { showgrid: false, zeroline: false, tickformat: '%H:%M:%S', ...overflow },
      yaxis: { showgrid: true, zeroline: false, tickfont: { size: 10 }, hoverformat: '.3f', ...overflow },
      ...(sized ? { autosize: false, width: 600, height: 240 } : { autosize: true }),
    };
    const config = { displayModeBar: false, responsive: !sized, scrollZoom: true };
    await Plotly.newPlot(box, traces, layout, config);
    state.push({ box, traces, layout, config });
  }
  window.__bench = { state, staggered, numx, n: N, t0 };
}

/** Runs in the page: drives `rounds` redraws of the charts, one round per 100 ms. */
async function drive(rounds) {
  const Plotly = window.Plotly;
  const { state, staggered, numx, t0 } = window.__bench;
  let n = window.__bench.n;
  const update = async (s) => {
    for (const t of s.traces) {
      t.x = t.x.slice(1).concat([numx ? t0 + n * 1000 : new Date(t0 + n * 1000)]);
      t.y = t.y.slice(1).concat([20 + 5 * Math.sin(n / 30)]);
    }
    s.layout = { ...s.layout, datarevision: s.layout.datarevision + 1 };
    await Plotly.react(s.box, s.traces, s.layout, s.config);
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  for (let r = 0; r < rounds; r++) {
    n++;
    if (staggered) {
      for (const s of state) {
        await frame();
        await update(s);
      }
    } else {
      await frame();
      await Promise.all(state.map(update));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  window.__bench.n = n;
}

/** Prints the functions with the most self time and total time of a CPU profile. */
function printTop(profile, n = Number(process.env.PROFILE) || 20) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const c of node.children ?? []) parent.set(c, node.id);
  const self = new Map();
  const total = new Map();
  const name = (node) => {
    const cf = node.callFrame;
    return `${cf.functionName || '(anonymous)'} ${(cf.url || '').split('/').pop()}:${cf.lineNumber + 1}:${cf.columnNumber + 1}`;
  };
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i] ?? 0) / 1000;
    const node = byId.get(id);
    self.set(name(node), (self.get(name(node)) ?? 0) + ms);
    const seen = new Set();
    for (let cur = id; cur !== undefined; cur = parent.get(cur)) {
      const k = name(byId.get(cur));
      if (seen.has(k)) continue;
      seen.add(k);
      total.set(k, (total.get(k) ?? 0) + ms);
    }
  });
  const top = (m) => [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
  console.log('  self:');
  for (const [k, ms] of top(self)) console.log(`${ms.toFixed(0).padStart(8)} ms  ${k}`);
  console.log('  total:');
  for (const [k, ms] of top(total)) console.log(`${ms.toFixed(0).padStart(8)} ms  ${k}`);
}

const { context, close } = await launchBrowser({ viewport: { width: 1280, height: 1100 } });
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.addScriptTag({ content: plotlySource });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  for (const strategy of strategies) {
    await page.evaluate(setup, strategy);
    await page.evaluate(drive, 3); // warm-up
    if (process.env.PROFILE) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    const before = await metrics();
    await page.evaluate(drive, rounds);
    const after = await metrics();
    if (process.env.PROFILE) {
      const { profile } = await cdp.send('Profiler.stop');
      printTop(profile);
    }
    const per = (name) => Math.round((1000 * (after[name] - before[name])) / rounds);
    console.log(
      JSON.stringify({ strategy, rounds, taskMsPerRound: per('TaskDuration'), layoutMsPerRound: per('LayoutDuration') }),
    );
  }
} finally {
  await close();
}
