import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../testing/fakeBridge';
import { reduceMinMax } from '../../bridge/mock';
import { chartTimeToDate, clampSpan, dateToChartTime, mergeSpan, pointsForWidth, recordingSpan, ValuesReader, viewFromRelayout } from './chartData';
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

  it('writes a time as the chart reads it back', () => {
    const d = local(2026, 3, 9, 7, 5, 3, 45);
    expect(dateToChartTime(d)).toBe('2026-03-09 07:05:03.045');
    expect(chartTimeToDate(dateToChartTime(d))).toEqual(d);
  });
});

describe('the span of a recording chart', () => {
  const at = (hhmm: string) => new Date(`2026-03-09T${hhmm}:00Z`);
  const limits = { from: at('10:00'), to: at('11:00') };

  it.each([
    ['inside', { from: at('10:10'), to: at('10:20') }, { from: at('10:10'), to: at('10:20') }],
    ['zoomed out over both ends', { from: at('05:00'), to: at('16:00') }, limits],
    ['panned past the start', { from: at('09:30'), to: at('10:30') }, { from: at('10:00'), to: at('10:30') }],
    ['panned past the end', { from: at('10:45'), to: at('11:45') }, { from: at('10:45'), to: at('11:00') }],
    ['open ends', { from: null, to: null }, limits],
    ['wholly before the recording', { from: at('08:00'), to: at('09:00') }, limits],
  ])('%s', (_name, span, want) => {
    expect(clampSpan(span, limits)).toEqual(want);
  });

  it('refines the overview inside a zoomed span and keeps its values around it', () => {
    const tv = (secs: number[], v: number) => ({ time: secs.map((x) => new Date(x * 1000)), value: secs.map(() => v) });
    const overview = tv([0, 10, 20, 30, 40], 1);
    const inside = tv([12, 14], 2);
    const merged = mergeSpan(overview, inside, { from: new Date(10_000), to: new Date(30_000) });
    expect(merged.time.map((d) => d.getTime() / 1000)).toEqual([0, 12, 14, 40]);
    expect(merged.value).toEqual([1, 2, 2, 1]);
    // A span between two stored values has none of its own; the line still crosses it.
    expect(mergeSpan(overview, tv([], 2), { from: new Date(11_000), to: new Date(12_000) }).time.length).toBe(5);
    expect(mergeSpan(undefined, inside, { from: new Date(0), to: new Date(1) })).toBe(inside);
  });

  it('ends a running recording at now', () => {
    const now = at('10:30');
    expect(recordingSpan({ start: at('10:00') }, now)).toEqual({ from: at('10:00'), to: now });
    expect(recordingSpan({ start: at('10:00'), end: at('10:40') }, now)).toEqual({ from: at('10:00'), to: at('10:40') });
  });
});

describe('ValuesReader', () => {
  const ch: ChartChannel = { serial: 5, hash: 'H', channel: 2, label: '', unit: '' };
  const span = { from: new Date('2026-03-09T10:00:00Z'), to: new Date('2026-03-09T11:00:00Z') };
  const FROM = '2026-03-09T10:00:00.000Z';
  const TO = '2026-03-09T11:00:00.000Z';
  const answer = { time: ['2026-03-09T10:00:00Z'], value: [1.5] };
  const unknown = (m: string) => () => Promise.reject(new Error(`unknown method "${m}"`));

  it('reads reduced values of the recording', async () => {
    const bridge = installFakeBridge({ GetRecordingValuesReduced: () => answer });
    const reader = new ValuesReader(7);
    expect((await reader.read(ch, span, 1200)).value).toEqual([1.5]);
    expect(reader.alwaysFull).toBe(false);
    expect(bridge.callsOf('GetRecordingValuesReduced')).toEqual([[7, 5, 'H', 2, FROM, TO, 1200]]);
  });

  it.each([
    ['a back end without the reduced recording read', { GetRecordingValuesReduced: unknown('GetRecordingValuesReduced') }, 'GetRecordingValues', [7, 5, 'H', 2, FROM, TO], true],
    [
      'a back end without recording reads',
      { GetRecordingValuesReduced: unknown('GetRecordingValuesReduced'), GetRecordingValues: unknown('GetRecordingValues') },
      'GetValuesReduced',
      [5, 'H', 2, FROM, TO, 1200],
      false,
    ],
    [
      'a back end with the plain read only',
      {
        GetRecordingValuesReduced: unknown('GetRecordingValuesReduced'),
        GetRecordingValues: unknown('GetRecordingValues'),
        GetValuesReduced: unknown('GetValuesReduced'),
      },
      'GetValues',
      [5, 'H', 2, FROM, TO, false, false],
      true,
    ],
  ])('falls back on %s, and from then on goes there at once', async (_name, missing, method, args, full) => {
    const bridge = installFakeBridge({
      GetRecordingValues: () => answer,
      GetValuesReduced: () => answer,
      GetValues: () => answer,
      ...missing,
    });
    const reader = new ValuesReader(7);
    expect((await reader.read(ch, span, 1200)).value).toEqual([1.5]);
    await reader.read(ch, span, 1200);
    expect(reader.alwaysFull).toBe(full);
    for (const m of Object.keys(missing)) expect(bridge.callsOf(m)).toHaveLength(1);
    expect(bridge.callsOf(method)).toEqual([args, args]);
  });

  it('passes other failures on without falling back', async () => {
    const bridge = installFakeBridge({
      GetRecordingValuesReduced: () => Promise.reject(new Error('database is locked')),
      GetRecordingValues: () => answer,
    });
    const reader = new ValuesReader(7);
    await expect(reader.read(ch, span, 1200)).rejects.toThrow('database is locked');
    expect(reader.alwaysFull).toBe(false);
    expect(bridge.callsOf('GetRecordingValues')).toHaveLength(0);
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
