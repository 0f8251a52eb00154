// End-to-end: the records page and a recording's charts against the dev server with three virtual
// sensors. A recording of a few seconds is made through the bridge before the page is opened.
//   TARN_DEVSERVER=build/devserver/tarnviewer-devserver TARN_E2E_LOGS=/tmp/logs node --test e2e/records.e2e.mjs
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser, openPage } from './browser.mjs';
import { pageStep, shot, startDevServer, TIMEOUT, waitFor } from './harness.mjs';

const NAME = 'E2E export run';
const DESCRIPTION = 'three sensors, a few seconds';
const RUNNING = 'E2E still running';

describe('records page and recording charts', () => {
  let server;
  let browser;
  let page;
  let problems = [];
  let recording; // the finished recording made in `before`
  let devices; // GetDevices at the start, by serial
  const step = pageStep('records', () => page);

  const row = (name) => page.getByRole('row').filter({ hasText: name });
  const pickerGroup = (dialog, serial) => dialog.getByTestId('picker-group').filter({ hasText: `SN ${serial} |` });
  const channelBox = (dialog, serial, nb) => pickerGroup(dialog, serial).getByRole('checkbox', { name: new RegExp(`^Ch ${nb}:`) });

  before(async () => {
    server = await startDevServer({ name: 'records', demo: 3 });
    const list = await waitFor(
      async () => {
        const d = await server.call('GetDevices');
        return d.length === 3 && d.every((x) => x.online) ? d : null;
      },
      { timeout: TIMEOUT.start, what: 'three online sensors' },
    );
    devices = new Map(list.map((d) => [d.serial, d]));

    const started = await server.call('StartRecording', [NAME, { description: DESCRIPTION }]);
    // 1001 is read every second, the two CO2 sensors every ten seconds. Wait for values inside the
    // recording's time span (a reading taken just before the start may still be stored under it).
    const inSpan = async (serial) => {
      const tv = await server.call('GetValues', [serial, devices.get(serial).hash, 1, started.start, null, false, false]);
      return tv.time.length;
    };
    await waitFor(async () => (await inSpan(1001)) >= 4 && (await inSpan(1002)) >= 1 && (await inSpan(1003)) >= 1, {
      what: 'readings of every sensor in the recording',
    });
    recording = await server.call('StopRecording');
    assert.equal(recording.id, started.id);

    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser.context, `${server.url}/#/records`));
    page.setDefaultTimeout(TIMEOUT.action);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  step('lists the recording and shows its description and sensors', async () => {
    await page.getByText('Recordings', { exact: true }).waitFor();
    const r = row(NAME);
    await r.waitFor();
    const cells = await r.getByRole('cell').allInnerTexts();
    // toggle, name, start, end, duration, actions
    assert.equal(cells[1].trim(), NAME);
    const secs = Math.floor((Date.parse(recording.end) - Date.parse(recording.start)) / 1000);
    assert.equal(cells[4].trim(), secs >= 60 ? `${Math.floor(secs / 60)}m ${secs % 60}s` : `${secs}s`);

    await r.getByRole('button', { name: 'Toggle details' }).click();
    await page.getByText(DESCRIPTION).waitFor();
    const entries = page.getByText(/^SN \d+ \| Hash \S+ \| Samples \d+$/);
    await waitFor(async () => (await entries.count()) === 3, { what: 'three sensors in the details' });
    for (const text of await entries.allInnerTexts()) {
      const m = /^SN (\d+) \| Hash (\S+) \| Samples (\d+)$/.exec(text.trim());
      assert.ok(devices.has(Number(m[1])), text);
      assert.equal(m[2], devices.get(Number(m[1])).hash);
      assert.ok(Number(m[3]) >= 1, text);
    }

    // The channel configuration of a sensor comes from the device's channel descriptions.
    const name1002 = devices.get(1002).properties.name;
    await page.getByRole('button', { name: `Open channel configuration for ${name1002}` }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(`${name1002} — channel configuration`).waitFor();
    const first = devices.get(1002).properties.channels['1'];
    await dialog.getByText(`${first.name} [${first.unit}]`).waitFor();
    await shot(page, 'records-1-details');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  step('exports two channels with ";" into the file the save dialog answered', async () => {
    await row(NAME).getByRole('button', { name: 'Export CSV' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Export recording CSV').waitFor();
    // Every channel is chosen on opening: clear them all, then take channel 1 of two sensors.
    for (const serial of [1001, 1002, 1003]) {
      const all = pickerGroup(dialog, serial).getByRole('checkbox', { name: /^Select all channels of/ });
      assert.equal(await all.isChecked(), true);
      await all.click();
    }
    await channelBox(dialog, 1001, 1).click();
    await channelBox(dialog, 1002, 1).click();
    await dialog.getByLabel('Semicolon').check();
    await shot(page, 'records-2-export-dialog');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });

    const file = path.join(server.exportDir, `${NAME}.csv`);
    const text = await waitFor(() => readFile(file, 'utf8').catch(() => null), { what: `the export file ${file}` });
    assert.ok(text.endsWith('\n'), 'the last line ends with a line feed');
    const lines = text.slice(0, -1).split('\n');
    const label = (serial) => {
      const d = devices.get(serial);
      const ch = d.properties.channels['1'];
      return `${serial}::${d.hash}::${ch.name}[${ch.unit}]`;
    };
    assert.equal(lines[0], `timestamp;${label(1001)};${label(1002)}`);

    // One line per second in ascending order; each value is the one stored for that second.
    const stored = new Map();
    for (const serial of [1001, 1002]) {
      const tv = await server.call('GetValues', [serial, devices.get(serial).hash, 1, recording.start, recording.end, false, false]);
      const bySecond = new Map();
      tv.time.forEach((t, i) => bySecond.set(new Date(t).toISOString().slice(0, 19) + 'Z', tv.value[i]));
      stored.set(serial, bySecond);
    }
    const rows = lines.slice(1);
    assert.ok(rows.length >= 3, `only ${rows.length} lines of values`);
    const filled = [0, 0];
    let last = '';
    for (const line of rows) {
      const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ);(-?\d+(?:\.\d+)?)?;(-?\d+(?:\.\d+)?)?$/.exec(line);
      assert.ok(m, `line ${JSON.stringify(line)}`);
      assert.ok(m[1] > last, `${m[1]} after ${last}`);
      last = m[1];
      [m[2], m[3]].forEach((cell, i) => {
        const want = stored.get(i === 0 ? 1001 : 1002).get(m[1]);
        if (cell === undefined || want === undefined) return; // outside the recording's span, or not read that second
        assert.equal(Math.fround(Number(cell)), Math.fround(want), `${m[1]} column ${i + 1}`);
      });
      if (m[2] !== undefined) filled[0]++;
      if (m[3] !== undefined) filled[1]++;
    }
    // 1001 has a value every second; 1002 only every ten seconds, so its column has gaps.
    assert.ok(filled[0] >= 3, `1001 filled on ${filled[0]} lines`);
    assert.ok(filled[1] >= 1 && filled[1] < rows.length, `1002 filled on ${filled[1]} of ${rows.length} lines`);
  });

  step('charts three channels, edits the chart and removes it', async () => {
    await row(NAME).getByRole('button', { name: 'Open chart' }).click();
    await page.waitForURL(new RegExp(`#/records/${recording.id}$`));
    await page.getByText('Recording Charts').waitFor();
    await page.getByText('No charts yet.').waitFor();

    await page.getByRole('button', { name: 'Create chart' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByText('Select channels for chart').waitFor();
    for (const nb of [1, 2, 3]) await channelBox(dialog, 1001, nb).click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });

    const card = page.locator('.react-grid-item');
    await card.getByText('3 channels', { exact: true }).waitFor();
    await card.locator('.js-plotly-plot').waitFor({ timeout: TIMEOUT.chart });
    await waitFor(async () => (await card.locator('.scatterlayer .trace').count()) === 3, {
      timeout: TIMEOUT.chart,
      what: 'three lines in the chart',
    });
    const legend = await card.locator('.legend .traces').allTextContents();
    assert.equal(legend.length, 3);
    assert.ok(legend.every((t) => /^Ch \d: /.test(t.trim())), legend.join(', '));
    // Each line carries the values stored in the recording's span.
    const want = await server.call('GetValues', [1001, devices.get(1001).hash, 1, recording.start, recording.end, false, false]);
    const lines = await card.locator('.js-plotly-plot').evaluate((gd) => gd.data.map((t) => [t.name, t.y.length]));
    assert.equal(lines.length, 3);
    for (const [name, n] of lines) assert.equal(n, want.value.length, `points of ${name}`);
    assert.ok(want.value.length >= 4);
    await shot(page, 'records-3-chart');

    await card.getByRole('button', { name: 'Edit channels' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByText('Edit chart channels').waitFor();
    assert.equal(await channelBox(dialog, 1001, 2).isChecked(), true);
    await channelBox(dialog, 1001, 2).click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    await card.getByText('2 channels', { exact: true }).waitFor();
    await waitFor(async () => (await card.locator('.scatterlayer .trace').count()) === 2, {
      timeout: TIMEOUT.chart,
      what: 'two lines after the edit',
    });

    await card.getByRole('button', { name: 'Remove chart' }).click();
    await page.getByText('No charts yet.').waitFor();
    await page.getByRole('button', { name: 'Back to recordings' }).click();
    await page.waitForURL(/#\/records$/);
    await row(NAME).waitFor();
  });

  step('keeps a chart inside its recording when zooming out, between two others of the same sensor', async () => {
    // Three recordings back to back; the middle one is charted.
    const made = [];
    for (const name of ['E2E before', 'E2E middle', 'E2E after']) {
      const started = await server.call('StartRecording', [name, {}]);
      await waitFor(
        async () => {
          const tv = await server.call('GetValues', [1001, devices.get(1001).hash, 1, started.start, null, false, false]);
          return tv.time.length >= 3;
        },
        { what: `values of ${name}` },
      );
      made.push(await server.call('StopRecording'));
    }
    const middle = made[1];
    const from = Date.parse(middle.start);
    const to = Date.parse(middle.end);
    await page.goto(`${server.url}/#/records/${middle.id}`);
    await page.getByRole('button', { name: 'Create chart' }).click();
    const dialog = page.getByRole('dialog');
    await channelBox(dialog, 1001, 1).click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    const card = page.locator('.react-grid-item');
    await card.locator('.scatterlayer .trace').first().waitFor({ timeout: TIMEOUT.chart });

    const plot = card.locator('.js-plotly-plot');
    // The drawn times, and the axis range as points in time (the chart shows local wall-clock time).
    const view = () =>
      plot.evaluate((gd) => ({
        x: gd.data[0].x.map((d) => new Date(d).getTime()),
        range: gd._fullLayout.xaxis.range.map((r) => new Date(String(r).replace(' ', 'T')).getTime()),
      }));
    const before = await view();
    assert.ok(before.x.length >= 3, `${before.x.length} values drawn`);

    // Zoom out far with the wheel, in one burst.
    const area = await plot.locator('.nsewdrag').first().boundingBox();
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
    for (let i = 0; i < 15; i++) await page.mouse.wheel(0, 400);
    await page.waitForTimeout(1500);
    const after = await view();
    await shot(page, 'records-3b-zoomed-out');
    for (const t of after.x) assert.ok(t >= from && t <= to, `a value at ${new Date(t).toISOString()} outside ${middle.start} .. ${middle.end}`);
    assert.ok(after.range[0] >= from - 1 && after.range[1] <= to + 1, `axis ${after.range.map((t) => new Date(t).toISOString())}`);
    // Nothing of the recordings around it, and everything of its own.
    const own = await server.call('GetValues', [1001, devices.get(1001).hash, 1, middle.start, middle.end, false, false]);
    assert.equal(after.x.length, own.time.length);

    await page.getByRole('button', { name: 'Back to recordings' }).click();
    await row(NAME).waitFor();
  });

  step('refuses to delete the running recording', async () => {
    const running = await server.call('StartRecording', [RUNNING, {}]);
    // The page follows "recordings-changed": the new recording appears without a reload.
    const r = row(RUNNING);
    await r.waitFor();
    assert.equal((await r.getByRole('cell').nth(4).innerText()).trim(), 'active');

    await r.getByRole('button', { name: 'Delete recording' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(`Delete ${RUNNING}? This also removes all associated recording data.`).waitFor();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Could not delete recording.').waitFor();
    // The dialog stays open after a failure.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await shot(page, 'records-4-delete-active');
    assert.equal((await server.call('GetRecording', [running.id]))?.id, running.id);

    // Stopping it reloads the list, and the table comes back.
    await server.call('StopRecording');
    await waitFor(async () => (await row(RUNNING).getByRole('cell').nth(4).innerText()).trim() !== 'active', {
      what: 'the stopped recording to show a duration',
    });
  });

  step('deletes a recording only after it is confirmed', async () => {
    await row(NAME).getByRole('button', { name: 'Delete recording' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByText('Delete recording?').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await row(NAME).count(), 1);

    await row(NAME).getByRole('button', { name: 'Delete recording' }).click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await row(NAME).waitFor({ state: 'detached' });
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await server.call('GetRecording', [recording.id]), null);
    const left = await server.call('GetRecordings');
    assert.deepEqual(
      left.map((x) => x.name),
      [RUNNING, 'E2E after', 'E2E middle', 'E2E before'],
    );
    await shot(page, 'records-5-deleted');
  });

  step('wrote no unexpected errors to the browser console', () => {
    // The refused deletion is logged by the page on purpose.
    assert.deepEqual(
      problems.filter((p) => !p.startsWith('DeleteRecording failed')),
      [],
    );
  });
});
