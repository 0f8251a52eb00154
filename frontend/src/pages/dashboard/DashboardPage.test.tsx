import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import DashboardPage from './DashboardPage';
import { deviceStore, widgetStore } from './stores';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

vi.mock('../../components/Chart', () => ({
  Chart: ({ data }: { data: { name: string; line: { color: string } }[] }) => (
    <div data-testid="chart">{data.map((t) => `${t.name}:${t.line.color}`).join(',')}</div>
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
    widgetStore.getSnapshot().forEach((w) => widgetStore.remove(w.id));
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
});
