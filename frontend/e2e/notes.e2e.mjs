// End-to-end: a note added on the dashboard during a recording shows as a marker with its text on the
// recording's chart.
//   TARN_DEVSERVER=build/devserver/tarnviewer-devserver node --test e2e/notes.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { launchBrowser, openPage } from './browser.mjs';
import { pageStep, startDevServer, TIMEOUT, waitFor } from './harness.mjs';

const NOTE = 'E2E heater switched on';

describe('notes of a recording', () => {
  let server;
  let browser;
  let page;
  let problems = [];
  let recordingId;
  const step = pageStep('notes', () => page);

  before(async () => {
    server = await startDevServer({ name: 'notes', demo: 3 });
    await waitFor(async () => (await server.call('GetDevices')).some((d) => d.serial === 1001 && d.online), {
      timeout: TIMEOUT.start,
      what: 'sensor 1001 online',
    });
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser.context, `${server.url}/#/`));
    page.setDefaultTimeout(TIMEOUT.action);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  step('adds a note from the dashboard with the keyboard shortcut while recording', async () => {
    const started = await server.call('StartRecording', ['E2E notes run', null]);
    recordingId = started.id;
    await page.getByRole('button', { name: 'Add note' }).waitFor();
    await page.keyboard.press('Control+Shift+N');
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Note').fill(NOTE);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const notes = await server.call('GetNotes', [recordingId]);
    assert.deepEqual(
      notes.map((n) => n.text),
      [NOTE],
    );
    await waitFor(async () => (await server.call('GetRecordingSensors', [recordingId])).length > 0, {
      what: 'values in the recording',
    });
    await server.call('StopRecording');
  });

  step('finds the marker with its text on the detail chart', async () => {
    await page.goto(`${server.url}/#/records/${recordingId}`);
    await page.getByText(NOTE).first().waitFor(); // the notes list
    await page.getByRole('button', { name: 'Create chart' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Select channels for chart').waitFor();
    await dialog.getByRole('checkbox', { name: /^Ch 1:/ }).first().click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    const card = page.locator('.react-grid-item');
    await card.locator('.js-plotly-plot').waitFor({ timeout: TIMEOUT.chart });
    await card.locator('.annotation-text', { hasText: NOTE }).waitFor({ timeout: TIMEOUT.chart });
    assert.ok((await card.locator('.shapelayer path').count()) >= 1, 'the note draws a line');
    assert.deepEqual(problems, []);
  });
});
