// Load check of the live dashboard in headless chromium against the in-page mock:
// 32 sensors x 4 channels at 1 Hz with 8 trend widgets of 4 channels each.
//   npm run build && npx vite preview --port 4173 &   then   node e2e/perf.mjs http://127.0.0.1:4173
// Prints frames per second, long-task time and JS heap over the measured window (figures for the docs).
import { launchBrowser, openPage } from './browser.mjs';

const base = process.argv[2] || 'http://127.0.0.1:4173';
const seconds = Number(process.argv[3] || 20);
const widgets = Number(process.argv[4] ?? 8);

const { context, close } = await launchBrowser();
try {
  const { page, problems } = await openPage(context, `${base}/?mock=32#/`);
  await page.waitForSelector('text=Load sensor 32');
  for (let i = 0; i < widgets; i++) {
    await page.getByRole('button', { name: 'Trend' }).click();
    await page.getByRole('checkbox', { name: /Select all channels of/ }).nth(i).click();
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.waitForSelector('role=dialog', { state: 'detached' });
  }
  // The chart code (a large chunk) loads with the first chart; measure after it has settled.
  if (widgets > 0) await page.waitForSelector('.js-plotly-plot', { timeout: 120000 });
  await page.waitForTimeout(5000);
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
  }, seconds);
  console.log(JSON.stringify({ sensors: 32, channels: 128, trendWidgets: widgets, seconds, ...result }));
  if (problems.length) console.log(`console errors:\n${problems.join('\n')}`);
} finally {
  await close();
}
