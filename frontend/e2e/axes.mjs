// The charts' axes at spans from under a second to two weeks, in the in-page simulated back end
// (`?mock`): for each span, a screenshot of the chart and its tick labels, with every repeated label
// and every label cut by the chart's edge reported. The end-to-end test axes.e2e.mjs runs the same
// checks; this script is for looking at the pictures.
//   node e2e/axes.mjs BASE_URL OUTDIR        (BASE_URL: `npx vite preview` or a dev server)
import { launchBrowser, openPage } from './browser.mjs';
import { axisReport, chartSpans } from './axesCheck.mjs';

const base = process.argv[2] || 'http://127.0.0.1:4173';
const out = process.argv[3] || '.';

const { context, close } = await launchBrowser({ viewport: { width: 1280, height: 900 } });
let bad = 0;
try {
  const { page, problems } = await openPage(context, `${base}/?mock#/`);
  for await (const { name, chart } of chartSpans(page, base)) {
    const report = await axisReport(chart);
    await chart.screenshot({ path: `${out}/axes-${name}.png` });
    const faults = [...report.repeated.map((l) => `repeated "${l}"`), ...report.clipped.map((l) => `cut "${l}"`)];
    bad += faults.length;
    console.log(`${name}: x [${report.x.join(' | ')}]  y [${report.y.join(' | ')}]${faults.length ? '  FAULTS: ' + faults.join(', ') : ''}`);
  }
  console.log(problems.length ? `console errors:\n${problems.join('\n')}` : 'no console errors');
} finally {
  await close();
}
process.exitCode = bad ? 1 : 0;
