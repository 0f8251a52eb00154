// Screenshots of the pages in mock mode: `npx vite preview --port 4173` in one shell, then
//   node e2e/screenshots.mjs http://127.0.0.1:4173 OUTDIR
import { launchBrowser, openPage } from './browser.mjs';

const base = process.argv[2] || 'http://127.0.0.1:4173';
const out = process.argv[3] || '.';

async function expandAll(page) {
  const buttons = page.getByRole('button', { name: 'Expand sensor' });
  while ((await buttons.count()) > 0) await buttons.first().click();
}

const { context, close } = await launchBrowser();
try {
  const { page, problems } = await openPage(context, `${base}/?mock#/`);
  await page.waitForSelector('text=Sensors');
  await page.waitForTimeout(2500);
  // Select a channel in the side bar, then a value widget of it and a trend widget of two channels.
  await page.getByTestId('channel-row').first().click();
  await page.getByRole('button', { name: 'Value' }).click();
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.getByRole('button', { name: 'Trend' }).click();
  await expandAll(page);
  await page.screenshot({ path: `${out}/picker.png` });
  await page.getByRole('checkbox', { name: 'Ch 1: Temperature' }).first().click();
  await page.getByRole('checkbox', { name: 'Ch 1: CO2' }).first().click();
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForTimeout(4000);
  await page.screenshot({ path: `${out}/dashboard.png` });
  await page.getByRole('button', { name: 'Start Recording' }).click();
  await page.waitForTimeout(500);
  await page.screenshot({ path: `${out}/start-dialog.png` });
  await page.getByRole('button', { name: 'Cancel' }).click();

  await page.goto(`${base}/?mock#/records`);
  await page.waitForSelector('text=Recordings');
  await page.getByRole('button', { name: 'Toggle details' }).first().click();
  await page.waitForTimeout(800);
  await page.screenshot({ path: `${out}/records.png` });
  await page.getByRole('button', { name: 'Delete', exact: true }).first().click();
  await page.waitForTimeout(500);
  await page.screenshot({ path: `${out}/delete-dialog.png` });
  await page.getByRole('button', { name: 'Cancel' }).click();

  await page.goto(`${base}/?mock#/records/3`);
  await page.getByRole('button', { name: 'Create chart' }).click();
  await expandAll(page);
  await page.getByRole('checkbox', { name: 'Ch 1: Temperature' }).first().click();
  await page.getByRole('checkbox', { name: 'Ch 2: Humidity' }).first().click();
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForTimeout(3000);
  await page.screenshot({ path: `${out}/detail.png` });
  // Zoom into the middle of the chart with the wheel: the visible span is read again at full resolution.
  const plot = await page.locator('.js-plotly-plot .nsewdrag').first().boundingBox();
  const pointCount = () => page.evaluate(() => document.querySelector('.js-plotly-plot')?.data?.[1]?.x?.length ?? 0);
  if (plot) {
    const before = await pointCount();
    // Over the upper line (humidity), so it stays in view.
    await page.mouse.move(plot.x + plot.width / 2, plot.y + plot.height * 0.15);
    for (let i = 0; i < 12; i++) {
      await page.mouse.wheel(0, -200);
      await page.waitForTimeout(80);
    }
    await page.waitForTimeout(2000);
    await page.screenshot({ path: `${out}/detail-zoomed.png` });
    const view = await page.evaluate(() => {
      const gd = document.querySelector('.js-plotly-plot');
      const x = gd?.data?.[1]?.x ?? [];
      const fmt = (d) => (d instanceof Date ? d.toLocaleTimeString() : String(d));
      return { axis: gd?._fullLayout?.xaxis?.range, data: x.length ? [fmt(x[0]), fmt(x[x.length - 1])] : [] };
    });
    console.log(`detail chart: ${before} points per line before zooming, ${await pointCount()} after`);
    console.log(`zoomed axis ${JSON.stringify(view.axis)}, values read ${JSON.stringify(view.data)}`);
  }
  console.log(problems.length ? `console errors:\n${problems.join('\n')}` : 'no console errors');
} finally {
  await close();
}
