import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import RecordDetailPage from './RecordDetailPage';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

// The real chart needs a browser; the page's own logic is what is tested here. The stand-in shows each
// line's name and point count, and hands out its "relayout" handler so a test can zoom.
const relayout = vi.hoisted(() => ({ current: null as ((u: Record<string, unknown>) => void) | null }));
vi.mock('../../components/Chart', () => ({
  Chart: ({ data, onRelayout }: { data: { name: string; x: unknown[] }[]; onRelayout?: (u: Record<string, unknown>) => void }) => {
    relayout.current = onRelayout ?? null;
    return <div data-testid="chart">{data.map((t) => `${t.name}=${t.x.length}`).join(',')}</div>;
  },
}));

const recording = { id: 3, name: 'Run', start: '2026-03-09T10:00:00Z', end: '2026-03-09T11:00:00Z', properties: {} };

function setup(extra: Record<string, Handler> = {}) {
  return installFakeBridge({
    GetRecording: ([id]) => (id === 3 ? recording : null),
    GetRecordingSensors: () => [{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 2 }],
    GetDevices: () => [],
    GetValuesReduced: () => ({ time: ['2026-03-09T10:00:00Z', '2026-03-09T10:00:01Z'], value: [1, 2] }),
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
    const [first] = bridge.callsOf('GetValuesReduced');
    expect(first.slice(0, 5)).toEqual([5, 'H', 1, '2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
    expect(first[5]).toBeGreaterThanOrEqual(200);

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

  it('shows a chart data failure inside the chart', async () => {
    setup({ GetValuesReduced: () => Promise.reject(new Error('busy')) });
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

  it('reads the visible span again on zoom, drops late answers of older zooms, and reads all again on autoscale', async () => {
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    const bridge = setup({
      GetValuesReduced: () => {
        const d = deferred<unknown>();
        answers.push(d);
        return d.promise;
      },
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    await waitFor(() => expect(answers).toHaveLength(1));
    answers[0].resolve(points(1000));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=1000'));

    // Two zooms; the answer to the first arrives after the second's and is dropped.
    act(() => relayout.current!({ 'xaxis.range[0]': '2026-03-09 10:10:00', 'xaxis.range[1]': '2026-03-09 10:20:00' }));
    act(() => relayout.current!({ 'xaxis.range[0]': '2026-03-09 10:12:00', 'xaxis.range[1]': '2026-03-09 10:13:00' }));
    await waitFor(() => expect(answers).toHaveLength(3));
    const calls = bridge.callsOf('GetValuesReduced');
    expect(calls[1].slice(3, 5)).toEqual([
      new Date(2026, 2, 9, 10, 10).toISOString(),
      new Date(2026, 2, 9, 10, 20).toISOString(),
    ]);
    expect(calls[2].slice(3, 5)).toEqual([
      new Date(2026, 2, 9, 10, 12).toISOString(),
      new Date(2026, 2, 9, 10, 13).toISOString(),
    ]);
    answers[2].resolve(points(61));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=61'));
    answers[1].resolve(points(601));
    await act(async () => {
      await answers[1].promise;
    });
    expect(chartText()).toBe('Ch 1: Channel 1=61');

    // A zoom on the values alone asks for nothing; autoscale reads the whole recording again.
    act(() => relayout.current!({ 'yaxis.range[0]': 0, 'yaxis.range[1]': 5 }));
    act(() => relayout.current!({ 'xaxis.autorange': true, 'yaxis.autorange': true }));
    await waitFor(() => expect(answers).toHaveLength(4));
    expect(bridge.callsOf('GetValuesReduced')[3].slice(3, 5)).toEqual(['2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z']);
    answers[3].resolve(points(1000));
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=1000'));
  });

  it('keeps the chart as it was when reading a zoomed span fails', async () => {
    let fail = false;
    setup({
      GetValuesReduced: () => (fail ? Promise.reject(new Error('busy')) : points(1000)),
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=1000'));
    fail = true;
    act(() => relayout.current!({ 'xaxis.range': ['2026-03-09 10:10:00', '2026-03-09 10:20:00'] }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('GetValues for chart failed', expect.anything()));
    expect(chartText()).toBe('Ch 1: Channel 1=1000');
    expect(screen.queryByText('Could not load chart data.')).toBeNull();
  });

  it('reads everything with GetValues from a back end without the reduced call, and zooms without reading', async () => {
    const bridge = setup({
      GetValuesReduced: () => Promise.reject(new Error('unknown method "GetValuesReduced"')),
      GetValues: () => points(3),
    });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1', 'Ch 2: Channel 2']);
    await waitFor(() => expect(chartText()).toBe('Ch 1: Channel 1=3,Ch 2: Channel 2=3'));
    expect(bridge.callsOf('GetValues')[0]).toEqual([5, 'H', 1, '2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z', false, false]);
    const before = bridge.calls.length;
    act(() => relayout.current!({ 'xaxis.range[0]': '2026-03-09 10:10:00', 'xaxis.range[1]': '2026-03-09 10:20:00' }));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(bridge.calls.length).toBe(before);
  });
});
