import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../testing/fakeBridge';
import { reduceMinMax } from '../../bridge/mock';
import { chartTimeToDate, LatestRequests, pointsForWidth, ValuesReader, viewFromRelayout } from './chartData';
import type { ChartChannel } from './detailModel';

const local = (...p: number[]) => new Date(p[0], p[1] - 1, p[2], p[3] ?? 0, p[4] ?? 0, p[5] ?? 0, p[6] ?? 0);

describe('recording chart values', () => {
  it.each([
    [600, 1200],
    [50, 200],
    [50000, 20000],
    [0, 2000],
    [Number.NaN, 2000],
  ])('a chart %s pixels wide asks for %s points', (width, want) => {
    expect(pointsForWidth(width)).toBe(want);
  });

  it.each([
    ['2026-03-09 10:15:30.25', local(2026, 3, 9, 10, 15, 30, 250)],
    ['2026-03-09 10:15:30', local(2026, 3, 9, 10, 15, 30)],
    ['2026-03-09 10:15', local(2026, 3, 9, 10, 15)],
    ['2026-03-09', local(2026, 3, 9)],
    [Date.UTC(2026, 2, 9, 10, 15, 30), local(2026, 3, 9, 10, 15, 30)],
    ['yesterday', null],
    [null, null],
  ])('the chart time %j is %s', (v, want) => {
    expect(chartTimeToDate(v)).toEqual(want);
  });

  it.each([
    [{ 'xaxis.range[0]': '2026-03-09 10:00:00', 'xaxis.range[1]': '2026-03-09 10:05:00' }, { kind: 'span', from: local(2026, 3, 9, 10), to: local(2026, 3, 9, 10, 5) }],
    [{ 'xaxis.range': ['2026-03-09 10:05:00', '2026-03-09 10:00:00'] }, { kind: 'span', from: local(2026, 3, 9, 10), to: local(2026, 3, 9, 10, 5) }],
    [{ 'xaxis.autorange': true, 'yaxis.autorange': true }, { kind: 'all' }],
    [{ 'yaxis.range[0]': 1, 'yaxis.range[1]': 2 }, null],
    [{ 'xaxis.range[0]': 'x', 'xaxis.range[1]': '2026-03-09' }, null],
    [{ autosize: true }, null],
    [null, null],
  ])('relayout %j asks for %j', (update, want) => {
    expect(viewFromRelayout(update as Record<string, unknown> | null)).toEqual(want);
  });

  it('takes only the answer to the latest request of a chart', () => {
    const r = new LatestRequests();
    const a1 = r.begin('a');
    const b1 = r.begin('b');
    const a2 = r.begin('a');
    expect(r.isLatest('a', a1)).toBe(false);
    expect(r.isLatest('a', a2)).toBe(true);
    expect(r.isLatest('b', b1)).toBe(true);
    r.forget('a');
    expect(r.isLatest('a', a2)).toBe(false);
  });
});

describe('ValuesReader', () => {
  const ch: ChartChannel = { serial: 5, hash: 'H', channel: 2, label: '', unit: '' };
  const span = { from: new Date('2026-03-09T10:00:00Z'), to: null };
  const answer = { time: ['2026-03-09T10:00:00Z'], value: [1.5] };

  it('reads reduced values', async () => {
    const bridge = installFakeBridge({ GetValuesReduced: () => answer });
    const tv = await new ValuesReader().read(ch, span, 1200);
    expect(tv.value).toEqual([1.5]);
    expect(bridge.callsOf('GetValuesReduced')).toEqual([[5, 'H', 2, '2026-03-09T10:00:00.000Z', null, 1200]]);
  });

  it('falls back to the full read on an older back end, and from then on goes there at once', async () => {
    const bridge = installFakeBridge({
      GetValuesReduced: () => Promise.reject(new Error('unknown method "GetValuesReduced"')),
      GetValues: () => answer,
    });
    const reader = new ValuesReader();
    expect((await reader.read(ch, span, 1200)).value).toEqual([1.5]);
    expect(reader.alwaysFull).toBe(true);
    await reader.read(ch, span, 1200);
    expect(bridge.callsOf('GetValuesReduced')).toHaveLength(1);
    expect(bridge.callsOf('GetValues')).toEqual([
      [5, 'H', 2, '2026-03-09T10:00:00.000Z', null, false, false],
      [5, 'H', 2, '2026-03-09T10:00:00.000Z', null, false, false],
    ]);
  });

  it('passes other failures on without falling back', async () => {
    const bridge = installFakeBridge({
      GetValuesReduced: () => Promise.reject(new Error('database is locked')),
      GetValues: () => answer,
    });
    const reader = new ValuesReader();
    await expect(reader.read(ch, span, 1200)).rejects.toThrow('database is locked');
    expect(reader.alwaysFull).toBe(false);
    expect(bridge.callsOf('GetValues')).toHaveLength(0);
  });
});

describe('min/max reduction of the simulated back end', () => {
  it('returns fewer values whole and otherwise keeps the extremes of each run in time order', () => {
    expect(reduceMinMax([1, 2, 3], [5, 6, 7], 10)).toEqual({ time: [1, 2, 3], value: [5, 6, 7] });
    const n = 10000;
    const time = Array.from({ length: n }, (_, i) => i);
    const value = time.map((i) => Math.sin(i / 50) + (i === 7777 ? 9 : 0) - (i === 1234 ? 9 : 0));
    const r = reduceMinMax(time, value, 400);
    expect(r.time.length).toBeLessThanOrEqual(400);
    expect(r.time.length).toBeGreaterThan(300);
    expect(r.time).toContain(7777);
    expect(r.time).toContain(1234);
    expect(Math.max(...r.value)).toBe(Math.max(...value));
    expect(Math.min(...r.value)).toBe(Math.min(...value));
    expect(r.time.every((t, i) => i === 0 || t > r.time[i - 1])).toBe(true);
  });
});
