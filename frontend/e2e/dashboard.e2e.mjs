// End-to-end: the live dashboard against the dev server with three virtual sensors (the demo world:
// sensor 1001 on the computer, 1002 and 1003 behind TarnHub SN1234).
//   TARN_DEVSERVER=build/devserver/tarnviewer-devserver TARN_E2E_LOGS=/tmp/logs node --test e2e/dashboard.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { launchBrowser, openPage } from './browser.mjs';
import { pageStep, shot, startDevServer, TIMEOUT, waitFor } from './harness.mjs';

// A formatted reading: a decimal number, optionally followed by a unit.
const READING = /^-?\d+(\.\d+)?( \S+)?$/;

/** The lines a trend card's chart drew, each with its times (ms) and values; none before it is there. */
async function trendLines(card) {
  const chart = card.locator('[data-testid="live-trend"]');
  if ((await chart.count()) === 0) return [];
  return chart.evaluate((el) => el.liveTrend?.lines() ?? []);
}

describe('live dashboard', () => {
  let server;
  let browser;
  let page;
  let problems = [];
  let events;
  const step = pageStep('dashboard', () => page);

  const section = (serial) => page.getByTestId('sensor-section').filter({ hasText: `SN ${serial}` });
  const statusLine = () => page.getByTestId('status-line');
  const widget = (text) => page.locator('.react-grid-item').filter({ hasText: text });

  before(async () => {
    server = await startDevServer({ name: 'dashboard', demo: 3 });
    // Every measurement the pages get, to compare the drawn lines with.
    events = await server.listen();
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser.context, `${server.url}/#/`));
    page.setDefaultTimeout(TIMEOUT.action);
  });

  after(async () => {
    await browser?.close();
    await events?.close();
    await server?.stop();
  });

  step('lists the sensors with live values and their TarnHub addresses', async () => {
    await page.getByText('Sensors', { exact: true }).waitFor();
    for (const serial of [1001, 1002, 1003]) {
      await section(serial).getByText('online', { exact: true }).waitFor();
    }
    // Every channel row of the online sensors gets a reading from the measurement events.
    const rows = page.getByTestId('channel-row');
    await waitFor(
      async () => {
        const texts = await rows.allInnerTexts();
        return texts.length >= 3 && texts.every((t) => READING.test(t.split('\n').pop().trim()));
      },
      // The ready-made dashboard loads the chart code at the same time.
      { timeout: TIMEOUT.chart, what: 'a live value in every channel row' },
    );

    // 1001 sits on the computer: no hub line. The others show the hub's serial and their port.
    assert.equal(await section(1001).getByText(/^TarnHub/).count(), 0);
    const ports = [];
    for (const serial of [1002, 1003]) {
      const address = (await section(serial).getByText(/^TarnHub/).innerText()).trim();
      const m = /^TarnHub SN1234 - (\d+)$/.exec(address);
      assert.ok(m, `address of ${serial}: ${address}`);
      ports.push(m[1]);
    }
    assert.notEqual(ports[0], ports[1], 'two sensors on one hub port');

    await waitFor(async () => /Online:\s*3\s*\|\s*Offline:\s*0/.test(await statusLine().innerText()), {
      what: 'the status line counting 3 online sensors',
    });
    const status = await statusLine().innerText();
    assert.match(status, /Version: v\S+/);
    assert.match(status, /No recording active/);
    await shot(page, 'dashboard-1-sensors');
  });

  step('starts with the ready-made dashboard of demo mode, with live lines', async () => {
    // A value tile of the first channel of each sensor, a trend of every channel of the first sensor
    // and a trend of the first channels.
    for (const serial of [1001, 1002, 1003]) await widget(`Sensor ${serial} /`).waitFor();
    const trends = page.locator('.react-grid-item').filter({ has: page.getByTestId('trend-tile') });
    assert.equal(await trends.count(), 2);
    await trends.nth(1).getByText('3 Channels').waitFor();
    await waitFor(async () => (await trendLines(trends.nth(1))).length === 3, {
      timeout: TIMEOUT.chart,
      what: 'three live lines in the trend of first channels',
    });
    await shot(page, 'dashboard-1b-ready-made');

    // Cleared, for the steps below.
    const remove = page.getByRole('button', { name: 'remove widget' });
    while ((await remove.count()) > 0) await remove.first().click();
    await page.getByText('No widgets yet.').waitFor();
    await waitFor(async () => (await server.call('GetDashboard')).widgets.length === 0, { what: 'the cleared dashboard saved' });
  });

  step('creates a value widget of the selected channel through its picker', async () => {
    const firstRow = section(1001).getByTestId('channel-row').first();
    const label = (await firstRow.innerText()).split('\n')[0].trim(); // "Ch 1: <name>"
    await firstRow.click();
    assert.equal(await firstRow.getAttribute('aria-pressed'), 'true');
    await waitFor(async () => (await page.getByTestId('selection-caption').innerText()).endsWith(`/ ${label}`), {
      what: 'the selection caption',
    });

    await page.getByRole('button', { name: 'Value', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Select channel for value').waitFor();
    // The selected channel is chosen already.
    const group = dialog.getByTestId('picker-group').filter({ hasText: 'SN 1001 |' });
    assert.equal(await group.getByRole('checkbox', { name: label }).isChecked(), true);
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });

    const card = widget('Sensor 1001 /');
    await card.waitFor();
    assert.match(await card.innerText(), /Sensor 1001 \/ \S+ \/ Ch 1/);
    await waitFor(async () => /^-?\d/.test(await card.getByTestId('value-latest').innerText()), {
      what: 'a value in the value widget',
    });
    await waitFor(
      async () => /^min -?\d\S* \/ max -?\d\S* · avg -?\d/.test(await card.getByTestId('value-stats').innerText()),
      { what: 'min, max and average in the value widget' },
    );
  });

  step('creates a trend widget of two sensors and draws both lines', async () => {
    await page.getByRole('button', { name: 'Trend', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Select channels for trend').waitFor();
    const second = dialog.getByTestId('picker-group').filter({ hasText: 'SN 1002 |' });
    await second.getByRole('checkbox', { name: /^Ch 1:/ }).click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });

    const card = widget('Channels').filter({ has: page.getByTestId('trend-tile') });
    await card.getByText('2 Channels').waitFor();
    await card.locator('[data-testid="live-trend"] canvas').waitFor({ timeout: TIMEOUT.chart });
    await waitFor(async () => (await trendLines(card)).length === 2, {
      timeout: TIMEOUT.chart,
      what: 'two lines in the trend chart',
    });
    const tiles = await card.getByTestId('trend-tile').allInnerTexts();
    assert.equal(tiles.length, 2);
    assert.match(tiles[0], /^S1001 \//);
    assert.match(tiles[1], /^S1002 \//);
    for (const t of tiles) assert.match(t, /min -?\d\S* \/ max -?\d/);
    // The drawn lines follow new measurements: the chart's newest time moves on.
    const newest = async () => Math.max(...(await trendLines(card)).map((l) => l.x[l.x.length - 1]));
    const first = await newest();
    assert.ok(Number.isFinite(first), 'the lines have times');
    await waitFor(async () => (await newest()) > first, { what: 'the trend chart to follow new measurements' });
    await shot(page, 'dashboard-2-widgets');
  });

  step('starts a recording with a name and a description, then stops it', async () => {
    await page.getByRole('button', { name: 'Start Recording' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Start recording', { exact: true }).waitFor();
    await dialog.getByLabel('Name').fill('E2E dashboard run');
    await dialog.getByLabel('Description').fill('made by the end-to-end test');
    await shot(page, 'dashboard-3-start-dialog');
    await dialog.getByRole('button', { name: 'Start', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Stop Recording' }).waitFor();
    await waitFor(async () => /Recording: E2E dashboard run \(since .+\)/.test(await statusLine().innerText()), {
      what: 'the recording text in the status line',
    });
    await waitFor(async () => /Records:\s*1/.test(await statusLine().innerText()), { what: 'Records: 1' });

    const state = await server.call('GetRecordingState');
    assert.equal(state.active, true);
    assert.equal(state.recording.name, 'E2E dashboard run');
    assert.deepEqual(state.recording.properties, { description: 'made by the end-to-end test' });
    const id = state.recording.id;

    // Let every sensor store a few readings under the recording before stopping it.
    await waitFor(
      async () => {
        const sensors = await server.call('GetRecordingSensors', [id]);
        // 1001 is read every second, the two CO2 sensors every ten seconds.
        const n = new Map(sensors.map((s) => [s.serial, s.number_of_samples]));
        return n.size === 3 && n.get(1001) >= 3;
      },
      { what: 'readings of all three sensors stored under the recording' },
    );
    await shot(page, 'dashboard-4-recording');

    await page.getByRole('button', { name: 'Stop Recording' }).click();
    await page.getByRole('button', { name: 'Start Recording' }).waitFor();
    await waitFor(async () => /No recording active/.test(await statusLine().innerText()), {
      what: 'the status line to show no recording',
    });
    const stored = await server.call('GetRecording', [id]);
    assert.ok(stored.end, 'the stopped recording has an end');
    assert.ok(Date.parse(stored.end) >= Date.parse(stored.start));
    assert.equal((await server.call('GetRecordingState')).active, false);
  });

  step('shows an unplugged sensor offline and keeps it listed', async () => {
    await server.unplug(1003);
    await section(1003).getByText('offline', { exact: true }).waitFor();
    await waitFor(async () => /Online:\s*2\s*\|\s*Offline:\s*1/.test(await statusLine().innerText()), {
      what: 'the status line counting the offline sensor',
    });
    // Offline sensors start collapsed; the others keep running.
    assert.equal(await section(1003).getByTestId('channel-row').count(), 0);
    await section(1001).getByText('online', { exact: true }).waitFor();

    // "Hide offline" takes it out of the list, and back in when switched off.
    const hide = page.getByLabel('Hide offline');
    await hide.check();
    await section(1003).waitFor({ state: 'detached' });
    await hide.uncheck();
    await section(1003).waitFor();
    await shot(page, 'dashboard-5-offline');
  });

  step('removes a sensor through its options menu', async () => {
    await section(1003).getByRole('button', { name: 'Sensor options' }).click();
    await page.getByRole('menuitem', { name: 'Remove sensor' }).click();
    await section(1003).waitFor({ state: 'detached' });
    await waitFor(async () => /Online:\s*2\s*\|\s*Offline:\s*0/.test(await statusLine().innerText()), {
      what: 'the status line without the removed sensor',
    });
    const devices = await server.call('GetDevices');
    assert.deepEqual(devices.map((d) => d.serial).sort(), [1001, 1002]);
    // A reload starts from the service's list, which no longer holds it.
    await page.reload();
    await section(1001).getByText('online', { exact: true }).waitFor();
    await section(1002).waitFor();
    assert.equal(await section(1003).count(), 0);
    await waitFor(async () => READING.test((await section(1001).getByTestId('channel-row').first().innerText()).split('\n').pop().trim()), {
      what: 'live values after the reload',
    });
    await shot(page, 'dashboard-6-removed');
  });

  step('swaps a trend channel and draws the new channel\'s buffer, also of an offline sensor', async () => {
    await section(1001).getByTestId('channel-row').first().click();
    await page.getByRole('button', { name: 'Trend', exact: true }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    const card = widget('1 Channels').filter({ has: page.getByTestId('trend-tile') });
    await waitFor(async () => (await trendLines(card)).length === 1, {
      timeout: TIMEOUT.chart,
      what: 'the line of channel 1',
    });

    // The buffers hold only what came since the page loaded: a few readings before the unplug, so that
    // the swapped line has something to compare.
    await waitFor(async () => ((await trendLines(card))[0]?.y.length ?? 0) >= 3, {
      timeout: TIMEOUT.chart,
      what: 'three readings on the line of channel 1',
    });

    // Offline, the buffers stop changing: channels 1 and 2 keep equal counters, and only a data
    // revision that follows the channel set makes the chart take channel 2's values.
    await server.unplug(1001);
    await section(1001).getByText('offline', { exact: true }).waitFor();
    await page.waitForTimeout(1500);
    await card.getByRole('button', { name: 'Select channels' }).click();
    dialog = page.getByRole('dialog');
    const group = dialog.getByTestId('picker-group').filter({ hasText: 'SN 1001 |' });
    await group.getByRole('checkbox', { name: /^Ch 1:/ }).click();
    await group.getByRole('checkbox', { name: /^Ch 2:/ }).click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.waitFor({ state: 'detached' });
    await card.getByText(/^S1001 \/ \S+ \/ Ch 2/).waitFor();
    await page.waitForTimeout(1000);

    // What the chart drew (the page's own buffers would show the new values even where the chart
    // drew the old ones).
    const drawn = await trendLines(card);
    assert.equal(drawn.length, 1);
    assert.match(drawn[0].name, /\/K2$/);
    const buffer = (nb) =>
      events
        .of('sensor-measurement')
        .filter((m) => m.serial === 1001)
        .flatMap((m) => m.values[String(nb)] ?? [])
        .map((v) => ({ t: Date.parse(v.time), v: v.value }));
    const n = drawn[0].y.length;
    assert.ok(n >= 3, `${n} points drawn`);
    assert.deepEqual(drawn[0].y, buffer(2).slice(-n).map((p) => p.v));
    assert.notDeepEqual(drawn[0].y, buffer(1).slice(-n).map((p) => p.v), 'the values of channel 1');
    await shot(page, 'dashboard-7-swapped');
  });

  step('wrote no errors to the browser console', () => {
    assert.deepEqual(problems, []);
  });
});
