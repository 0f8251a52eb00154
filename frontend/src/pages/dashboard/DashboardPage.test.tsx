import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import DashboardPage from './DashboardPage';
import { deviceStore, widgetStore } from './stores';
import { dashboardSync } from './persistence';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

vi.mock('../../components/LiveTrendChart', () => ({
  default: ({ lines }: { lines: { name: string; color: string }[] }) => (
    <div data-testid="chart">{lines.map((l) => `${l.name}:${l.color}`).join(',')}</div>
  ),
}));

const kv2 = (serial: number, online: boolean, address = '') => ({
  serial,
  hash: 'ABCDEFG',
  online,
  ...(address ? { address } : {}),
  properties: {
    serial,
    hash: 'ABCDEFG',
    name: `Kv2 ${serial}`,
    channels: {
      '1': { nb: 1, name: 'Temperature', unit: '°C', fmt: '%.1f' },
      '2': { nb: 2, name: 'Humidity', unit: '%', fmt: '%d' },
    },
  },
});

function setup(extra: Record<string, Handler> = {}) {
  return installFakeBridge({
    AppVersion: () => ' v1.0.0-a1adc7c \n',
    GetDevices: () => [kv2(11, true, 'TarnHub SN1234 - 3'), kv2(22, false)],
    GetRecordingState: () => ({ active: false }),
    GetRecordings: () => [{ id: 1 }, { id: 2 }],
    GetDashboard: () => ({ version: 1, widgets: [] }),
    SaveDashboard: () => null,
    ...extra,
  });
}

const reading = (serial: number, values: Record<string, number>) => ({
  serial,
  hash: 'ABCDEFG',
  values: Object.fromEntries(
    Object.entries(values).map(([k, v]) => [k, [{ value: v, time: '2026-03-09T10:00:00Z' }]]),
  ),
});

function rowOf(text: string): HTMLElement {
  return screen.getByText(text).closest('[data-testid="sensor-section"]') as HTMLElement;
}

describe('DashboardPage', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    deviceStore.replaceAll([]);
    dashboardSync.reset();
    widgetStore.replaceAll([]);
  });

  it('lists sensors and shows the status line', async () => {
    setup();
    render(<DashboardPage />);
    expect(await screen.findByText('Kv2 11 · SN 11')).toBeTruthy();
    expect(screen.getByText('TarnHub SN1234 - 3')).toBeTruthy();
    const status = screen.getByTestId('status-line');
    await waitFor(() => expect(status.textContent).toContain('Version: v1.0.0-a1adc7c'));
    await waitFor(() => expect(status.textContent).toContain('Records: 2'));
    expect(status.textContent).toContain('Online: 1');
    expect(status.textContent).toContain('Offline: 1');
    expect(status.textContent).toContain('No recording active');
    // online sensors start expanded, offline ones collapsed
    expect(within(rowOf('Kv2 11 · SN 11')).getAllByTestId('channel-row')).toHaveLength(2);
    expect(within(rowOf('Kv2 22 · SN 22')).queryAllByTestId('channel-row')).toHaveLength(0);
    fireEvent.click(screen.getByLabelText('Hide offline'));
    expect(screen.queryByText('Kv2 22 · SN 22')).toBeNull();
  });

  it('shows live values, also of a sensor announced after its readings', async () => {
    const bridge = setup({ GetDevices: () => [] });
    render(<DashboardPage />);
    expect(await screen.findByText('No sensors connected.')).toBeTruthy();
    act(() => bridge.emit('sensor-measurement', [reading(33, { 1: 21.456, 2: 40.7 })]));
    act(() => bridge.emit('sensor-device-added', [{ type: 'added', ...kv2(33, true) }]));
    const row = await screen.findByText('Kv2 33 · SN 33');
    await waitFor(() => expect(within(rowOf('Kv2 33 · SN 33')).getByText('21.5 °C')).toBeTruthy());
    expect(within(rowOf('Kv2 33 · SN 33')).getByText('40 %')).toBeTruthy();
    act(() => bridge.emit('sensor-device-removed', [{ type: 'removed', serial: 33, hash: 'ABCDEFG', online: false }]));
    await waitFor(() => expect(within(rowOf('Kv2 33 · SN 33')).getByText('offline')).toBeTruthy());
    expect(row).toBeTruthy();
  });

  it('creates a value widget of the selected channel and a trend of chosen channels', async () => {
    const bridge = setup();
    render(<DashboardPage />);
    fireEvent.click(await screen.findByText('Ch 1: Temperature'));
    expect(screen.getByTestId('selection-caption').textContent).toBe('Kv2 11 / Ch 1: Temperature');
    fireEvent.click(screen.getByRole('button', { name: 'Value' }));
    expect(screen.getByText('Select channel for value')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('Sensor 11 / ABCDEFG / Ch 1')).toBeTruthy();
    expect(screen.getByTestId('value-stats').textContent).toBe('min/max -- · avg --');
    act(() => bridge.emit('sensor-measurement', [reading(11, { 1: 20 })]));
    act(() => bridge.emit('sensor-measurement', [reading(11, { 1: 22 })]));
    await waitFor(() => expect(screen.getByTestId('value-latest').textContent).toBe('22.0'));
    expect(screen.getByTestId('value-stats').textContent).toBe('min 20.0 / max 22.0 · avg 21.0');

    fireEvent.click(screen.getByRole('button', { name: 'Trend' }));
    fireEvent.click(screen.getAllByText('Ch 2: Humidity')[1]);
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('2 Channels')).toBeTruthy();
    expect(widgetStore.getSnapshot().map((w) => w.layout)).toEqual([
      { x: 0, y: 0, w: 2, h: 5 },
      { x: 0, y: 5, w: 6, h: 10 },
    ]);
    await waitFor(() => expect(screen.getByTestId('chart').textContent).toBe('S11/ABCDEFG/K1:#22c55e'));
  });

  it('removes a sensor and reloads the device list', async () => {
    let list = [kv2(11, true), kv2(22, false)];
    const bridge = setup({
      GetDevices: () => list,
      DeactivateDevice: () => {
        list = [kv2(11, true)];
        return null;
      },
    });
    render(<DashboardPage />);
    fireEvent.click(within(await screen.findByText('Kv2 22 · SN 22').then(() => rowOf('Kv2 22 · SN 22'))).getByLabelText('Sensor options'));
    fireEvent.click(await screen.findByText('Remove sensor'));
    await waitFor(() => expect(screen.queryByText('Kv2 22 · SN 22')).toBeNull());
    expect(bridge.callsOf('DeactivateDevice')).toEqual([[22, 'ABCDEFG']]);
  });

  it('starts a recording with the trimmed name and description, then stops it', async () => {
    const bridge = setup({
      StartRecording: ([name]) => ({ id: 9, name, start: '2026-03-09T10:00:00Z', properties: {} }),
      StopRecording: () => ({ id: 9 }),
    });
    render(<DashboardPage />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start Recording' }));
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '  Soak  ' } });
    fireEvent.change(screen.getByLabelText('Description'), { target: { value: ' door shut ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    expect(await screen.findByRole('button', { name: 'Stop Recording' })).toBeTruthy();
    expect(bridge.callsOf('StartRecording')).toEqual([['Soak', { description: 'door shut' }]]);
    expect(screen.getByTestId('status-line').textContent).toMatch(/Recording: Soak \(since .+\)/);
    fireEvent.click(screen.getByRole('button', { name: 'Stop Recording' }));
    expect(await screen.findByRole('button', { name: 'Start Recording' })).toBeTruthy();
  });

  it('keeps the start dialog open when starting fails', async () => {
    setup({ StartRecording: () => Promise.reject(new Error('recording already active')) });
    render(<DashboardPage />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start Recording' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('StartRecording failed', expect.anything()));
    expect(screen.getByText('Start recording')).toBeTruthy();
  });

  it('selects a channel row with Space without scrolling the list', async () => {
    setup();
    render(<DashboardPage />);
    const row = (await screen.findByText('Ch 2: Humidity')).closest('[data-testid="channel-row"]') as HTMLElement;
    const notPrevented = fireEvent.keyDown(row, { key: ' ' });
    expect(notPrevented).toBe(false);
    expect(screen.getByTestId('selection-caption').textContent).toBe('Kv2 11 / Ch 2: Humidity');
    const expand = within(rowOf('Kv2 11 · SN 11')).getByRole('button', { name: 'Collapse channels' });
    expect(expand.getAttribute('aria-expanded')).toBe('true');
  });
});

/** A promise with its resolve at hand, for answers that arrive when the test says so. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('DashboardPage reloads racing events', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    deviceStore.replaceAll([]);
    dashboardSync.reset();
    widgetStore.replaceAll([]);
  });

  it('applies device events that arrive during the first device list on top of it', async () => {
    const list = deferred<unknown>();
    const bridge = setup({ GetDevices: () => list.promise });
    render(<DashboardPage />);
    await waitFor(() => expect(bridge.callsOf('GetDevices')).toHaveLength(1));
    // The list was read before 11 was unplugged and before 33 was plugged in.
    act(() => bridge.emit('sensor-device-removed', [{ type: 'removed', serial: 11, hash: 'ABCDEFG', online: false }]));
    act(() => bridge.emit('sensor-device-added', [{ type: 'added', ...kv2(33, true) }]));
    await act(async () => list.resolve([kv2(11, true), kv2(22, false)]));
    await waitFor(() => expect(within(rowOf('Kv2 11 · SN 11')).getByText('offline')).toBeTruthy());
    expect(within(rowOf('Kv2 33 · SN 33')).getByText('online')).toBeTruthy();
    expect(screen.getByTestId('status-line').textContent).toContain('Online: 1');
  });

  it.each([
    ['in order', [0, 1]],
    ['newest first', [1, 0]],
  ])('shows the recording state of the newest reload when answers arrive %s', async (_name, order) => {
    const states: ReturnType<typeof deferred<unknown>>[] = [];
    const bridge = setup({
      GetRecordingState: () => {
        const d = deferred<unknown>();
        states.push(d);
        return d.promise;
      },
    });
    render(<DashboardPage />);
    await waitFor(() => expect(states).toHaveLength(1));
    await act(async () => states[0].resolve({ active: false }));
    // Started and stopped at once: the reload of the start answers last in the second case.
    act(() => bridge.emit('recordings-changed', []));
    act(() => bridge.emit('recordings-changed', []));
    await waitFor(() => expect(states).toHaveLength(3));
    const answers = [{ active: true, recording: { id: 9, name: 'x', start: '2026-03-09T10:00:00Z' } }, { active: false }];
    for (const i of order) await act(async () => states[i + 1].resolve(answers[i]));
    expect(await screen.findByRole('button', { name: 'Start Recording' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Stop Recording' })).toBeNull();
    expect(screen.getByTestId('status-line').textContent).toContain('No recording active');
  });

  it('drops the answer of a start that a newer reload has overtaken', async () => {
    const start = deferred<unknown>();
    let active = false;
    const bridge = setup({
      StartRecording: () => start.promise,
      GetRecordingState: () => (active ? { active: true, recording: { id: 9, start: '2026-03-09T10:00:00Z' } } : { active: false }),
    });
    render(<DashboardPage />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start Recording' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    // The recording starts and is stopped from the tray before the start's answer arrives.
    active = true;
    act(() => bridge.emit('recordings-changed', []));
    active = false;
    act(() => bridge.emit('recordings-changed', []));
    await waitFor(() => expect(bridge.callsOf('GetRecordingState')).toHaveLength(3));
    await act(async () => start.resolve({ id: 9, name: 'x', start: '2026-03-09T10:00:00Z' }));
    await waitFor(() => expect(screen.queryByText('Start recording')).toBeNull());
    expect(screen.getByRole('button', { name: 'Start Recording' })).toBeTruthy();
  });
});

describe('DashboardPage persistence', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    deviceStore.replaceAll([]);
    dashboardSync.reset();
    widgetStore.replaceAll([]);
  });

  const saved = (id: string, serial: number, type = 'value') => ({
    id,
    type,
    sensorId: serial,
    sensorHash: 'ABCDEFG',
    channel: 1,
    channels: [{ sensorId: serial, sensorHash: 'ABCDEFG', channel: 1 }],
    layout: { x: 0, y: 0, w: 2, h: 5 },
  });

  it('shows the saved widgets, marks those of sensors not plugged in offline, and saves a change', async () => {
    const bridge = setup({
      GetDashboard: () => ({ version: 1, widgets: [saved('value-1-0001', 11), { ...saved('value-1-0002', 99), layout: { x: 2, y: 0, w: 2, h: 5 } }] }),
    });
    render(<DashboardPage />);
    const plugged = (await screen.findByText('Sensor 11 / ABCDEFG / Ch 1')).closest('.MuiPaper-root') as HTMLElement;
    const gone = screen.getByText('Sensor 99 / ABCDEFG / Ch 1').closest('.MuiPaper-root') as HTMLElement;
    await waitFor(() => expect(within(gone).getByText('offline')).toBeTruthy());
    expect(within(plugged).queryByText('offline')).toBeNull();
    expect(screen.queryByTestId('dashboard-notice')).toBeNull();

    fireEvent.click(within(gone).getByRole('button', { name: 'remove widget' }));
    await waitFor(() => expect(bridge.callsOf('SaveDashboard')).toHaveLength(1));
    const [[document]] = bridge.callsOf('SaveDashboard') as [[{ version: number; widgets: { id: string }[] }]];
    expect(document.version).toBe(1);
    expect(document.widgets.map((w) => w.id)).toEqual(['value-1-0001']);
  });

  it('tells once that the saved dashboard could not be read', async () => {
    setup({ GetDashboard: () => ({ version: 1, widgets: [], problem: 'The saved dashboard could not be read.' }) });
    const { unmount } = render(<DashboardPage />);
    expect((await screen.findByTestId('dashboard-notice')).textContent).toContain('The saved dashboard could not be read.');
    expect(screen.getByText('No widgets yet.')).toBeTruthy();
    unmount();
    render(<DashboardPage />);
    expect(await screen.findByText('No widgets yet.')).toBeTruthy();
    expect(screen.queryByTestId('dashboard-notice')).toBeNull();
  });

  it('offers no widget creation until the saved widgets are in', async () => {
    const dashboard = deferred<unknown>();
    setup({ GetDashboard: () => dashboard.promise });
    render(<DashboardPage />);
    await screen.findByText('Kv2 11 · SN 11');
    expect((screen.getByRole('button', { name: 'Value' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => dashboard.resolve({ version: 1, widgets: [saved('value-1-0001', 11)] }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Value' }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText('Sensor 11 / ABCDEFG / Ch 1')).toBeTruthy();
  });
});
