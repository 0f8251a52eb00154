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

  await page.goto(`${base}/?mock#/records`);
  await page.waitForSelector('text=Recordings');
  await page.getByRole('button', { name: 'Toggle details' }).first().click();
  await page.waitForTimeout(800);
  await page.screenshot({ path: `${out}/records.png` });

  await page.goto(`${base}/?mock#/records/3`);
  await page.getByRole('button', { name: 'Create chart' }).click();
  await expandAll(page);
  await page.getByRole('checkbox', { name: 'Ch 1: Temperature' }).first().click();
  await page.getByRole('checkbox', { name: 'Ch 2: Humidity' }).first().click();
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForTimeout(3000);
  await page.screenshot({ path: `${out}/detail.png` });
  console.log(problems.length ? `console errors:\n${problems.join('\n')}` : 'no console errors');
} finally {
  await close();
}
