import { describe, expect, it } from 'vitest';
import { MIN_ZOOM_SPAN, timeTickLabel, trendTable, valueAt, zoomRange } from './liveTrend';

const at = (...ms: number[]) => ms.map((t) => new Date(t));

describe('trendTable', () => {
  it('puts the readings of lines read at different moments on one time column', () => {
    const table = trendTable([
      { name: 'a', color: '', x: at(1000, 2000, 3000), y: [1, 2, 3] },
      { name: 'b', color: '', x: at(1500, 3000), y: [10, 30] },
    ]);
    expect(table).toEqual([
      [1000, 1500, 2000, 3000],
      [1, null, 2, 3],
      [null, 10, null, 30],
    ]);
  });

  it('gives the same table for lines in time order as for lines out of it', () => {
    // Times drawn at random from a small range, so that lines share some of them.
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let round = 0; round < 20; round++) {
      const lines = [0, 1, 2].map((j) => {
        const times = [...new Set(Array.from({ length: 30 }, () => Math.floor(rnd() * 60)))].sort((a, b) => a - b);
        return { name: `l${j}`, color: '', x: at(...times), y: times.map((t) => (t % 7 === 0 ? NaN : t * 10 + j)) };
      });
      const shuffled = lines.map((l) => ({ ...l, x: [...l.x].reverse(), y: [...l.y].reverse() }));
      expect(trendTable(lines)).toEqual(trendTable(shuffled));
    }
  });

  it.each([
    ['no lines', [], [[]]],
    ['a line out of time order', [{ name: 'a', color: '', x: at(3, 1, 2), y: [30, 10, 20] }], [[1, 2, 3], [10, 20, 30]]],
    ['a line without readings', [{ name: 'a', color: '', x: [], y: [] }], [[], []]],
    ['a value that is no number is a gap', [{ name: 'a', color: '', x: at(1, 2, 3), y: [1, NaN, Infinity] }], [[1, 2, 3], [1, null, null]]],
    ['more times than values', [{ name: 'a', color: '', x: at(1, 2), y: [5] }], [[1, 2], [5, null]]],
    ['an invalid time is left out', [{ name: 'a', color: '', x: [new Date(NaN), new Date(4)], y: [1, 2] }], [[4], [2]]],
  ])('%s', (_name, lines, expected) => {
    expect(trendTable(lines)).toEqual(expected);
  });
});

describe('valueAt', () => {
  const col = [null, 4, null, null, 7, null];
  it.each([
    [0, null],
    [1, 4],
    [3, 4],
    [4, 7],
    [5, 7],
  ])('row %i shows %s', (idx, expected) => {
    expect(valueAt(col, idx)).toBe(expected);
  });

  it('looks back only so far', () => {
    expect(valueAt([1, null, null, null], 3, 2)).toBeNull();
  });
});

describe('timeTickLabel', () => {
  // Local time, as the chart shows it.
  const t = new Date(2026, 2, 9, 7, 5, 3, 45).getTime();
  it.each([
    [1, '07:05:03.045'],
    [20, '07:05:03.04'],
    [200, '07:05:03.0'],
    [1000, '07:05:03'],
    [3600_000, '07:05:03'],
    [3 * 3600_000, '09 Mar 07:05'],
    [86400_000, '09 Mar'],
  ])('ticks %i ms apart', (incr, expected) => {
    expect(timeTickLabel(t, incr)).toBe(expected);
  });

  it('labels ticks 100 ms apart apart', () => {
    const labels = [0, 100, 200].map((d) => timeTickLabel(t - 45 + d, 100));
    expect(new Set(labels).size).toBe(3);
  });
});

describe('zoomRange', () => {
  it('keeps the time under the cursor in place', () => {
    const r = zoomRange(0, 1000, 250, 0.5);
    expect(r).toEqual({ min: 125, max: 625 });
    const back = zoomRange(r.min, r.max, 250, 2);
    expect(back.min).toBeCloseTo(0);
    expect(back.max).toBeCloseTo(1000);
  });

  it('never goes below the narrowest span', () => {
    const r = zoomRange(0, 20, 10, 0.1);
    expect(r.max - r.min).toBe(MIN_ZOOM_SPAN);
  });

  it.each([
    ['an empty span', 5, 5, 5, 0.5],
    ['no cursor time', 0, 10, NaN, 0.5],
    ['no factor', 0, 10, 5, 0],
  ])('leaves %s alone', (_name, min, max, cursor, factor) => {
    expect(zoomRange(min, max, cursor, factor)).toEqual({ min, max });
  });
});
