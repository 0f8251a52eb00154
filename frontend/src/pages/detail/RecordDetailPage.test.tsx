import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { renderToString } from 'react-dom/server';
import RecordDetailPage from './RecordDetailPage';
import { dateToChartTime } from './chartData';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

// The real chart needs a browser; the page's own logic is what is tested here. The stand-in shows each
// line's name and point count, and hands out its "relayout" handler so a test can zoom.
const relayout = vi.hoisted(() => ({ current: null as ((u: Record<string, unknown>) => void) | null }));
const drawnLayout = vi.hoisted(() => ({ current: null as Record<string, unknown> | null }));
vi.mock('../../components/Chart', () => ({
  Chart: ({
    data,
    layout,
    onRelayout,
  }: {
    data: { name: string; x: unknown[] }[];
    layout?: Record<string, unknown>;
    onRelayout?: (u: Record<string, unknown>) => void;
  }) => {
    relayout.current = onRelayout ?? null;
    drawnLayout.current = layout ?? null;
    return <div data-testid="chart">{data.map((t) => `${t.name}=${t.x.length}`).join(',')}</div>;
  },
}));

const recording = { id: 3, name: 'Run', start: '2026-03-09T10:00:00Z', end: '2026-03-09T11:00:00Z', properties: {} };

function setup(extra: Record<string, Handler> = {}) {
  return installFakeBridge({
    GetRecording: ([id]) => (id === 3 ? recording : null),
    GetRecordingSensors: () => [{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 2 }],
    GetDevices: () => [],
    GetRecordingValuesReduced: () => ({ time: ['2026-03-09T10:00:00Z', '2026-03-09T10:00:01Z'], value: [1, 2] }),
    ...extra,
  });
}

async function createChart(labels: string[]) {
  const create = await screen.findByRole('button', { name: 'Create chart' });
  await waitFor(() => expect((create as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(create);
  for (const l of labels) fireEvent.click(screen.getByText(l));
  fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
}

describe('RecordDetailPage', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it.each([
    ['/records/0', 'Invalid recording ID.'],
    ['/records/abc', 'Invalid recording ID.'],
    ['/records/3/', 'Invalid recording ID.'],
    ['/records/4', 'Recording not found.'],
  ])('route %s shows %s', async (route, text) => {
    setup();
    render(<RecordDetailPage route={route} />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Create chart' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('tells when loading fails', async () => {
    setup({ GetDevices: () => Promise.reject(new Error('x')) });
    render(<RecordDetailPage route="/records/3" />);
    expect(await screen.findByText('Could not load recording details.')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Load recording detail failed', expect.anything());
  });

  it('has nothing to chart for a recording without sensors', async () => {
    setup({ GetRecordingSensors: () => [] });
    render(<RecordDetailPage route="/records/3" />);
    expect(await screen.findByText('No channels available for this recording.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Create chart' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('charts chosen channels over the recording span and edits them in place', async () => {
    const bridge = setup();
    render(<RecordDetailPage route="/records/3" />);
    expect(await screen.findByText('No charts yet.')).toBeTruthy();
    await createChart(['Ch 1: Channel 1', 'Ch 2: Channel 2', 'Ch 3: Channel 3']);
    expect(await screen.findByText('3 channels')).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('chart').textContent).toBe('Ch 1: Channel 1=2,Ch 2: Channel 2=2,Ch 3: Channel 3=2'));
    const [first] = bridge.callsOf('GetRecordingValuesReduced');
    expect(first.slice(0, 6)).toEqual([3, 5, 'H', 1, '2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
    expect(first[6]).toBeGreaterThanOrEqual(200);

    fireEvent.click(screen.getByRole('button', { name: 'Edit channels' }));
    expect(screen.getByText('Edit chart channels')).toBeTruthy();
    fireEvent.click(screen.getByText('Ch 2: Channel 2'));
    fireEvent.click(screen.getByText('Ch 3: Channel 3'));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('1 channel')).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('chart').textContent).toBe('Ch 1: Channel 1=2'));

    fireEvent.click(screen.getByRole('button', { name: 'Remove chart' }));
    expect(await screen.findByText('No charts yet.')).toBeTruthy();
  });

  it('draws "Loading recording..." first, before any effect has run', () => {
    setup({ GetRecording: () => new Promise(() => {}) });
    const first = renderToString(<RecordDetailPage route="/records/3" />);
    expect(first).toContain('Loading recording...');
    expect(first).not.toContain('No channels available for this recording.');
  });

  it('shows a chart data failure inside the chart', async () => {
    setup({ GetRecordingValuesReduced: () => Promise.reject(new Error('busy')) });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    const card = (await screen.findByText('1 channel')).closest('.MuiPaper-root') as HTMLElement;
    expect(await within(card).findByText('Could not load chart data.')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('GetValues for chart failed', expect.anything());
  });
});

/** A promise with its resolve at hand, for answers that arrive when the test says so. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const points = (n: number, startMs = Date.parse('2026-03-09T10:00:00Z')) => ({
  time: Array.from({ length: n }, (_, i) => new Date(startMs + i * 1000).toISOString()),
  value: Array.from({ length: n }, (_, i) => i),
});

describe('RecordDetailPage zoom', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    relayout.current = null;
  });

  const chartText = () => screen.getByTestId('chart').textContent;
  // The chart reports ranges in local wall-clock time; the recording runs 10:00 to 11:00 UTC.
  const utc = (hhmm: string) => `2026-03-09T${hhmm}:00.000Z`;
  const zoom = (from: string, to: string) =>
    act(() =>
      relayout.current!({
        'xaxis.range[0]': dateToChartTime(new Date(utc(from))),
        'xaxis.range[1]': dateToChartTime(new Date(utc(to))),
      }),
    );

  it('exports the charted channels over the visible span with the remembered options', async () => {
    window.localStorage.setItem('tarn.exportOptions', JSON.stringify({ decimalComma: true }));
    const bridge = setup({ SaveFileDialog: () => 'out/run.csv', ExportRecordingCSV: () => null });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    await screen.findByTestId('chart');
    await zoom('10:15', '10:20');
    fireEvent.click(screen.getByRole('button', { name: 'Export visible range' }));
    await waitFor(() => expect(bridge.callsOf('ExportRecordingCSV')).toHaveLength(1));
    const [id, channels, , path, options] = bridge.callsOf('ExportRecordingCSV')[0];
    expect(id).toBe(3);
    expect((channels as { sensorId: number; channel: number }[]).map((c) => [c.sensorId, c.channel])).toEqual([[5, 1]]);
    expect(path).toBe('out/run.csv');
    expect(options).toEqual({ decimalComma: true, from: utc('10:15'), to: utc('10:20') });
    window.localStorage.removeItem('tarn.exportOptions');
  });

  it('reads the visible span again after a zoom, drops late answers of older zooms, and reads all again on autoscale', async () => {
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    const bridge = setup({
      GetRecordingValuesReduced: () => {
        const d = deferred<unknown>();
        answers.push(d);
        return d.promise;
      },
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    await waitFor(() => expect(answers).toHaveLength(1));
    // The overview: three values at the start, before every zoomed span below.
    answers[0].resolve(points(3));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=3'));

    // Two zooms far enough apart to be read each; the answer to the first arrives last and is dropped.
    zoom('10:10', '10:20');
    await waitFor(() => expect(answers).toHaveLength(2));
    zoom('10:12', '10:13');
    await waitFor(() => expect(answers).toHaveLength(3));
    const calls = bridge.callsOf('GetRecordingValuesReduced');
    expect(calls[1].slice(4, 6)).toEqual([utc('10:10'), utc('10:20')]);
    expect(calls[2].slice(4, 6)).toEqual([utc('10:12'), utc('10:13')]);
    // The zoomed values, with the overview's three before them.
    answers[2].resolve(points(61, Date.parse(utc('10:12'))));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=64'));
    answers[1].resolve(points(601, Date.parse(utc('10:10'))));
    await act(async () => {
      await answers[1].promise;
    });
    expect(chartText()).toBe('Ch 1: Channel 1=64');

    // A zoom on the values alone asks for nothing; autoscale reads the whole recording again at once.
    act(() => relayout.current!({ 'yaxis.range[0]': 0, 'yaxis.range[1]': 5 }));
    act(() => relayout.current!({ 'xaxis.autorange': true, 'yaxis.autorange': true }));
    expect(answers).toHaveLength(4);
    expect(bridge.callsOf('GetRecordingValuesReduced')[3].slice(4, 6)).toEqual(['2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
    answers[3].resolve(points(1000));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=1000'));
  });

  it('reads once per channel after a burst of wheel steps, never outside the recording', async () => {
    const bridge = setup({ GetRecordingValuesReduced: () => points(10) });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1', 'Ch 2: Channel 2']);
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=10,Ch 2: Channel 2=10'));
    expect(bridge.callsOf('GetRecordingValuesReduced')).toHaveLength(2);
    // Zooming out step by step, the last step far past both ends of the recording.
    for (const [from, to] of [
      ['10:05', '10:55'],
      ['09:00', '12:00'],
      ['05:00', '16:00'],
    ]) {
      zoom(from, to);
    }
    await waitFor(() => expect(bridge.callsOf('GetRecordingValuesReduced')).toHaveLength(4));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 400));
    });
    const reads = bridge.callsOf('GetRecordingValuesReduced').slice(2);
    expect(reads).toHaveLength(2);
    for (const r of reads) expect(r.slice(4, 6)).toEqual(['2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
  });

  it('keeps the chart as it was when reading a zoomed span fails', async () => {
    let fail = false;
    setup({
      GetRecordingValuesReduced: () => (fail ? Promise.reject(new Error('busy')) : points(1000)),
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=1000'));
    fail = true;
    act(() => relayout.current!({ 'xaxis.range': [dateToChartTime(new Date(utc('10:10'))), dateToChartTime(new Date(utc('10:20')))] }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('GetValues for chart failed', expect.anything()));
    expect(chartText()).toBe('Ch 1: Channel 1=1000');
    expect(screen.queryByText('Could not load chart data.')).toBeNull();
  });

  it('reads everything at once from a back end with full reads only, and zooms without reading', async () => {
    const bridge = setup({
      GetRecordingValuesReduced: () => Promise.reject(new Error('unknown method "GetRecordingValuesReduced"')),
      GetRecordingValues: () => points(3),
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1', 'Ch 2: Channel 2']);
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=3,Ch 2: Channel 2=3'));
    expect(bridge.callsOf('GetRecordingValues')[0]).toEqual([3, 5, 'H', 1, '2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
    const before = bridge.calls.length;
    zoom('10:10', '10:20');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 400));
    });
    expect(bridge.calls.length).toBe(before);
  });

  it("draws the recording's notes as markers and follows their changes", async () => {
    let notes = [{ id: 1, recordingId: 3, time: '2026-03-09T10:30:00Z', text: 'lid opened', kind: 'user' }];
    const bridge = setup({ GetNotes: ([id]) => (id === 3 ? notes : []) });
    render(<RecordDetailPage route="/records/3" />);
    expect(await screen.findByText('lid opened')).toBeTruthy(); // the notes list
    await createChart(['Ch 1: Channel 1']);
    await screen.findByTestId('chart');
    const texts = () => ((drawnLayout.current?.annotations ?? []) as { text: string }[]).map((a) => a.text);
    await waitFor(() => expect(texts()).toEqual(['lid opened']));
    expect((drawnLayout.current?.shapes as { x0: string }[])[0].x0).toBe(dateToChartTime(new Date('2026-03-09T10:30:00Z')));

    notes = [...notes, { id: 2, recordingId: 3, time: '2026-03-09T10:40:00Z', text: 'sensor 5 went offline', kind: 'disconnect' }];
    act(() => bridge.emit('notes-changed', [{ recordingId: 3 }]));
    await waitFor(() => expect(texts()).toEqual(['lid opened', 'sensor 5 went offline']));
  });
});
