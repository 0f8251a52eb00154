// Checks of the charts' axes shared by axes.mjs (pictures) and axes.e2e.mjs (the test): tick labels
// must not repeat, and none may be cut by the edge of the chart's box.

function labelReport(x, y, box, range) {
  const repeated = [];
  for (const list of [x, y]) {
    const seen = new Set();
    for (const { text } of list) {
      if (seen.has(text)) repeated.push(text);
      seen.add(text);
    }
  }
  const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  const clipped = [...x, ...y].filter((l) => !inside(l.r)).map((l) => l.text);
  return { x: x.map((l) => l.text), y: y.map((l) => l.text), repeated, clipped, range };
}

/**
 * The tick labels of a chart (`chart`: a locator of a chart card), repeated ones and cut ones. A live
 * trend draws on a canvas and tells where it put its labels; a recording chart's labels are elements.
 */
export async function axisReport(chart) {
  if ((await chart.locator('[data-testid="live-trend"]').count()) > 0) {
    const drawn = await chart.locator('[data-testid="live-trend"]').evaluate((el) => {
      const { x, y } = el.liveTrend.labels();
      const b = el.getBoundingClientRect();
      const r = (l) => ({ text: l.text, r: { left: l.left, right: l.right, top: l.top, bottom: l.bottom } });
      return { x: x.map(r), y: y.map(r), box: { left: b.left, right: b.right, top: b.top, bottom: b.bottom }, range: el.liveTrend.xRange() };
    });
    return labelReport(drawn.x, drawn.y, drawn.box, drawn.range);
  }
  const drawn = await chart.locator('.js-plotly-plot').evaluate((gd) => {
    // The box the chart is drawn in hides whatever lies outside it.
    const b = gd.parentElement.getBoundingClientRect();
    const read = (sel) =>
      [...gd.querySelectorAll(sel)]
        .filter((t) => t.textContent !== '' && getComputedStyle(t).display !== 'none')
        .map((t) => {
          const r = t.getBoundingClientRect();
          return { text: t.textContent, r: { left: r.left, right: r.right, top: r.top, bottom: r.bottom } };
        });
    return {
      x: read('.xaxislayer-above .xtick text'),
      y: read('.yaxislayer-above .ytick text'),
      box: { left: b.left, right: b.right, top: b.top, bottom: b.bottom },
      range: gd._fullLayout?.xaxis?.range ?? [],
    };
  });
  return labelReport(drawn.x, drawn.y, drawn.box, drawn.range);
}

const settle = (page, ms = 1200) => page.waitForTimeout(ms);

async function chartOfRecording(page, base, id, channel = 'Ch 1: Temperature') {
  await page.goto(`${base}/?mock#/records/${id}`);
  await page.getByRole('button', { name: 'Create chart' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('checkbox', { name: channel }).first().click();
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await dialog.waitFor({ state: 'detached' });
  const card = page.locator('.react-grid-item').last();
  await card.locator('.js-plotly-plot .scatterlayer .trace').first().waitFor({ timeout: 90_000 });
  await settle(page);
  return card;
}

/** Zooms into the middle of a chart with `steps` wheel steps. */
async function wheelZoom(page, card, steps) {
  const area = await card.locator('.js-plotly-plot .nsewdrag, [data-testid="live-trend"] .u-over').first().boundingBox();
  await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
  for (let i = 0; i < steps; i++) {
    await page.mouse.wheel(0, -200);
    await page.waitForTimeout(20);
  }
  await settle(page, 1500);
}

/**
 * Visits charts of spans from under a second to two weeks in the mock back end; yields a name and
 * the chart card of each. The page must be open at `${base}/?mock#/`.
 */
export async function* chartSpans(page, base) {
  // The live trend of the ready-made dashboard a moment after the page opened: seconds of data.
  await page.goto(`${base}/?mock#/`);
  const trend = page.locator('.react-grid-item').filter({ hasText: 'Channels' }).first();
  await trend.locator('[data-testid="live-trend"] canvas').waitFor({ timeout: 90_000 });
  await page.waitForFunction(
    () => (document.querySelector('[data-testid="live-trend"]')?.liveTrend?.lines()[0]?.x.length ?? 0) >= 3,
    null,
    { timeout: 30_000 },
  );
  await settle(page);
  yield { name: 'trend-live', chart: trend };
  await wheelZoom(page, trend, 25);
  yield { name: 'trend-zoomed', chart: trend };

  // Recordings of the mock back end: 6 is 4.5 s long, 3 about 2 h, 5 30 h, 4 two weeks.
  const short = await chartOfRecording(page, base, 6);
  yield { name: 'detail-4s', chart: short };
  await wheelZoom(page, short, 30);
  yield { name: 'detail-subsecond', chart: short };
  yield { name: 'detail-4s-small-values', chart: await chartOfRecording(page, base, 6, 'Ch 3: Zero offset') };
  for (const [id, name] of [
    [3, 'detail-2h'],
    [5, 'detail-30h'],
    [4, 'detail-14d'],
  ]) {
    yield { name, chart: await chartOfRecording(page, base, id) };
  }
}
