// End-to-end: the dashboard survives a restart of the back end, and a dashboard file that cannot be
// read gives an empty dashboard and one message. Each step starts the dev server on the same data
// folder, as the program starts again on the same data.
//   TARN_DEVSERVER=build/devserver/tarnviewer-devserver TARN_E2E_LOGS=/tmp/logs node --test e2e/dashboard-persistence.e2e.mjs
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser, openPage } from './browser.mjs';
import { newDataDir, pageStep, shot, startDevServer, TIMEOUT, waitFor } from './harness.mjs';

describe('the dashboard over restarts', () => {
  let dataDir;
  let server;
  let browser;
  let page;
  const problems = [];
  const step = pageStep('persistence', () => page);

  /** (Re)starts the server on the data folder and opens the dashboard in a fresh page. */
  async function restart() {
    await page?.close();
    await server?.stop();
    server = await startDevServer({ name: 'persistence', demo: 3, dataDir });
    page = await browser.context.newPage();
    page.setDefaultTimeout(TIMEOUT.action);
    page.on('console', (msg) => msg.type() === 'error' && problems.push(msg.text()));
    page.on('pageerror', (err) => problems.push(String(err)));
    await page.goto(`${server.url}/#/`);
    await page.getByText('Sensors', { exact: true }).waitFor();
  }

  /** Each widget's header text and its place on the grid, in the order of the page. */
  const placed = () =>
    page.locator('.react-grid-item').evaluateAll((items) =>
      items.map((el) => ({
        head: el.querySelector('.widget-drag-handle')?.textContent ?? '',
        left: Math.round(el.offsetLeft),
        top: Math.round(el.offsetTop),
        width: Math.round(el.offsetWidth),
        height: Math.round(el.offsetHeight),
      })),
    );

  before(async () => {
    dataDir = await newDataDir('persistence');
    browser = await launchBrowser();
    ({ page } = await openPage(browser.context, 'about:blank'));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await rm(dataDir, { recursive: true, force: true });
  });

  let built;
  step('builds a dashboard: the ready-made one changed, a widget moved', async () => {
    await restart();
    const value1003 = page.locator('.react-grid-item').filter({ hasText: 'Sensor 1003 /' });
    await value1003.waitFor();
    // One widget less, and one moved below the others by its handle.
    await page.locator('.react-grid-item').filter({ hasText: 'Sensor 1002 /' }).getByRole('button', { name: 'remove widget' }).click();
    const handle = await value1003.locator('.widget-drag-handle').boundingBox();
    await page.mouse.move(handle.x + 20, handle.y + handle.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 15; i++) await page.mouse.move(handle.x + 20, handle.y + handle.height / 2 + i * 45);
    await page.mouse.up();
    await waitFor(
      async () => {
        const doc = await server.call('GetDashboard');
        const moved = doc.widgets.find((w) => w.sensorId === 1003 && w.type === 'value');
        return doc.widgets.length === 4 && moved && moved.layout.y >= 15 ? doc : null;
      },
      { what: 'the changed dashboard saved' },
    );
    built = await placed();
    assert.equal(built.length, 4);
    await shot(page, 'persistence-1-built');
  });

  step('finds it again after a restart', async () => {
    await restart();
    await waitFor(async () => (await placed()).length === 4, { what: 'four widgets after the restart' });
    await page.waitForTimeout(500);
    assert.deepEqual(await placed(), built);
    assert.equal(await page.getByTestId('dashboard-notice').count(), 0);
    await shot(page, 'persistence-2-restarted');
  });

  step('an unreadable dashboard file gives an empty dashboard and one message', async () => {
    await server.stop();
    server = null;
    const file = path.join(dataDir, 'dashboard.json');
    await writeFile(file, '{"version": 1, "widgets": [{"id": "x", "typ');
    await restart();
    await page.getByText('No widgets yet.').waitFor();
    const notice = page.getByTestId('dashboard-notice');
    await notice.getByText('The saved dashboard could not be read and was replaced by an empty one.').waitFor();
    assert.equal(await notice.count(), 1);
    await shot(page, 'persistence-3-unreadable');

    // Reported once: a new page has the empty dashboard and no message.
    await page.reload();
    await page.getByText('No widgets yet.').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId('dashboard-notice').count(), 0);
    // The unreadable file is kept aside; the new one reads.
    assert.equal(await readFile(`${file}.unreadable`, 'utf8'), '{"version": 1, "widgets": [{"id": "x", "typ');
    assert.deepEqual(JSON.parse(await readFile(file, 'utf8')), { version: 1, widgets: [] });
  });

  step('wrote no errors to the browser console', () => {
    // Pages of a stopped or starting server lose their event stream or get "not ready" (503);
    // nothing else may fail.
    assert.deepEqual(
      problems.filter((p) => !/ERR_CONNECTION_REFUSED|EventSource|status of 503/.test(p)),
      [],
    );
  });
});
