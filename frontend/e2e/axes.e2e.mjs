// End-to-end: the charts' axes at spans from under a second to two weeks never repeat a tick label
// and never cut one at the chart's edge. The recordings of such spans come from the pages' in-page
// simulated back end (`?mock`), served by the dev server like every page.
//   TARN_DEVSERVER=build/devserver/tarnviewer-devserver TARN_E2E_LOGS=/tmp/logs node --test e2e/axes.e2e.mjs
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage } from './browser.mjs';
import { axisReport, chartSpans } from './axesCheck.mjs';
import { logDir, startDevServer } from './harness.mjs';
import path from 'node:path';

describe('chart axes from seconds to weeks', () => {
  let server;
  let browser;

  before(async () => {
    server = await startDevServer({ name: 'axes', demo: 0 });
    browser = await launchBrowser({ viewport: { width: 1280, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // The charts chartSpans visits, in its order.
  const SPANS = [
    'trend-live',
    'trend-zoomed',
    'detail-4s',
    'detail-subsecond',
    'detail-4s-small-values',
    'detail-2h',
    'detail-30h',
    'detail-14d',
  ];
  let spans;
  let problems;

  for (const want of SPANS) {
    it(`${want}: every tick labelled once and in full`, async () => {
      if (!spans) {
        let page;
        ({ page, problems } = await openPage(browser.context, `${server.url}/?mock#/`));
        spans = chartSpans(page, server.url);
      }
      const { value, done } = await spans.next();
      assert.ok(!done && value.name === want, `expected the chart ${want}, got ${JSON.stringify(value?.name)}`);
      const report = await axisReport(value.chart);
      await value.chart.screenshot({ path: path.join(logDir(), `axes-${want}.png`) });
      assert.ok(report.x.length >= 2, `time ticks ${JSON.stringify(report.x)}`);
      assert.deepEqual(report.repeated, [], `repeated labels in ${JSON.stringify(report)}`);
      assert.deepEqual(report.clipped, [], `cut labels in ${JSON.stringify(report)}`);
    });
  }

  it('wrote no errors to the browser console', () => {
    assert.deepEqual(problems, []);
  });
});
