import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import RecordDetailPage from './RecordDetailPage';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

// The real chart needs a browser; the page's own logic is what is tested here.
vi.mock('../../components/Chart', () => ({
  Chart: ({ data }: { data: { name: string; x: unknown[] }[] }) => (
    <div data-testid="chart">{data.map((t) => `${t.name}=${t.x.length}`).join(',')}</div>
  ),
}));

const recording = { id: 3, name: 'Run', start: '2026-03-09T10:00:00Z', end: '2026-03-09T11:00:00Z', properties: {} };

function setup(extra: Record<string, Handler> = {}) {
  return installFakeBridge({
    GetRecording: ([id]) => (id === 3 ? recording : null),
    GetRecordingSensors: () => [{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 2 }],
    GetDevices: () => [],
    GetValues: () => ({ time: ['2026-03-09T10:00:00Z', '2026-03-09T10:00:01Z'], value: [1, 2] }),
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
    expect(bridge.callsOf('GetValues')[0]).toEqual([5, 'H', 1, '2026-03-09T10:00:00.000Z', '2026-03-09T11:00:00.000Z', false, false]);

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
    setup({ GetValues: () => Promise.reject(new Error('busy')) });
    render(<RecordDetailPage route="/records/3" />);
    await createChart(['Ch 1: Channel 1']);
    const card = (await screen.findByText('1 channel')).closest('.MuiPaper-root') as HTMLElement;
    expect(await within(card).findByText('Could not load chart data.')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('GetValues for chart failed', expect.anything());
  });
});
