import { describe, expect, it } from 'vitest';
import { chartTitle, newChart, parseRecordId, traceFor, type ChartChannel } from './detailModel';

describe('record detail rules', () => {
  it.each([
    ['/records/12', 12],
    ['/records/0', null],
    ['/records/abc', null],
    ['/records/12/', null],
    ['/records/12/x', null],
    ['/records/-3', null],
    ['/records/', null],
    ['/records/99999999999999999999', null],
  ])('route %j has id %j', (route, want) => {
    expect(parseRecordId(route)).toBe(want);
  });

  it.each([
    [1, '1 channel'],
    [3, '3 channels'],
  ])('a chart of %i channels is titled %s', (n, want) => {
    expect(chartTitle(n)).toBe(want);
  });

  const ch: ChartChannel = { serial: 1, hash: 'H', channel: 1, label: 'Ch 1: T', unit: '' };

  it('places a new chart full width below the others', () => {
    const first = newChart([ch], [], 1, 0);
    expect(first.layout).toEqual({ x: 0, y: 0, w: 12, h: 12 });
    expect(first.loadingData).toBe(true);
    const second = newChart([ch, ch, ch], [first], 2, 0);
    expect(second.layout).toEqual({ x: 0, y: 12, w: 12, h: 12 });
    expect(second.title).toBe('3 channels');
    expect(second.id).toMatch(/^chart-2-[0-9a-f]{4}$/);
  });

  it('builds one line per channel in its colour, named by label or serial and channel', () => {
    const t = traceFor(ch, { time: [new Date(0)], value: [1] });
    expect(t).toMatchObject({ name: 'Ch 1: T', x: [new Date(0)], y: [1], line: { width: 2, color: '#8b5cf6' } });
    const bare = traceFor({ ...ch, label: '', serial: 7, channel: 2 }, undefined);
    expect(bare).toMatchObject({ name: 'S7 - Ch 2', x: [], y: [] });
  });

  it('names a line with the channel name as plain text, never as chart markup', () => {
    const t = traceFor({ ...ch, label: 'Ch 1: <b>CO2</b> <a href="x">&deg;</a>' }, undefined);
    expect(t.name).toBe('Ch 1: &lt;b&gt;CO2&lt;/b&gt; &lt;a href="x"&gt;&amp;deg;&lt;/a&gt;');
  });
});
