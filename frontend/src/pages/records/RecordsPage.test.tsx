import { describe, expect, it, vi, beforeEach } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import RecordsPage from './RecordsPage';
import { installFakeBridge, type Handler } from '../../testing/fakeBridge';

const recordings = [
  { id: 8, name: 'a : b', start: '2026-03-09T10:00:00Z', properties: {} },
  { id: 7, name: '', start: '2026-03-09T09:00:00Z', end: '2026-03-09T09:01:01Z', properties: null },
];
const sensors = [{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 10 }];
const devices = [
  { serial: 5, hash: 'H', online: true, properties: { name: 'Kv2', channels: { '1': { nb: 1, name: 'T', unit: '°C' } } } },
];

function setup(extra: Record<string, Handler> = {}) {
  return installFakeBridge({
    GetRecordings: () => recordings,
    GetRecordingSensors: () => sensors,
    GetDevices: () => devices,
    ...extra,
  });
}

async function openExport(rowName: string) {
  const row = (await screen.findByText(rowName)).closest('tr')!;
  fireEvent.click(row.querySelector('button[aria-label="Export CSV"]')!);
  await screen.findByText('Export recording CSV');
}

describe('RecordsPage', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it('lists recordings with fallback names, durations and running state', async () => {
    setup();
    render(<RecordsPage />);
    expect(await screen.findByText('Recording 7')).toBeTruthy();
    expect(screen.getByText('1m 1s')).toBeTruthy();
    expect(screen.getByText('active')).toBeTruthy();
  });

  it('shows the load error in place of the table', async () => {
    setup({ GetRecordings: () => Promise.reject(new Error('disk')) });
    render(<RecordsPage />);
    expect(await screen.findByText('Could not load recordings.')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('GetRecordings failed', expect.anything());
  });

  it('reloads on "recordings-changed"', async () => {
    const bridge = setup();
    render(<RecordsPage />);
    await screen.findByText('Recording 7');
    bridge.emit('recordings-changed', []);
    await waitFor(() => expect(bridge.callsOf('GetRecordings')).toHaveLength(2));
  });

  it('expands details with description and sensors', async () => {
    setup();
    render(<RecordsPage />);
    fireEvent.click((await screen.findAllByRole('button', { name: 'Toggle details' }))[0]);
    expect(await screen.findByText('SN 5 | Hash H | Samples 10')).toBeTruthy();
    expect(screen.getByText('No description')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open channel configuration for Kv2' }));
    expect(await screen.findByText('Kv2 — channel configuration')).toBeTruthy();
    expect(screen.getByText('T [°C]')).toBeTruthy();
  });

  it('exports the chosen channels to the chosen path', async () => {
    const bridge = setup({ SaveFileDialog: () => 'out/a b.csv', ExportRecordingCSV: () => null });
    render(<RecordsPage />);
    await openExport('a : b');
    fireEvent.click(screen.getByLabelText('Semicolon'));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(bridge.callsOf('ExportRecordingCSV')).toHaveLength(1));
    expect(bridge.callsOf('SaveFileDialog')[0]).toEqual([
      {
        title: 'Export recording CSV',
        defaultFilename: 'a b.csv',
        canCreateDirectories: true,
        filters: [{ displayName: 'CSV Files', pattern: '*.csv' }],
      },
    ]);
    expect(bridge.callsOf('ExportRecordingCSV')[0]).toEqual([
      8,
      [{ sensorId: 5, sensorHash: 'H', channel: 1, name: 'T', unit: '°C' }],
      ';',
      'out/a b.csv',
    ]);
    await waitFor(() => expect(screen.queryByText('Export recording CSV')).toBeNull());
  });

  it('closes the export without a message when the save dialog is cancelled', async () => {
    const bridge = setup({ SaveFileDialog: () => '' });
    render(<RecordsPage />);
    await openExport('Recording 7');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(screen.queryByText('Export recording CSV')).toBeNull());
    expect(bridge.callsOf('ExportRecordingCSV')).toHaveLength(0);
    expect(screen.getByText('Recording 7')).toBeTruthy();
  });

  it('keeps the export open and tells when the save dialog fails', async () => {
    setup({ SaveFileDialog: () => Promise.reject(new Error('no portal')) });
    render(<RecordsPage />);
    await openExport('Recording 7');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('Could not choose export path.')).toBeTruthy();
    expect(screen.getByText('Export recording CSV')).toBeTruthy();
  });

  it('shows the export failure', async () => {
    setup({ SaveFileDialog: () => 'x.csv', ExportRecordingCSV: () => Promise.reject(new Error('disk full')) });
    render(<RecordsPage />);
    await openExport('Recording 7');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('Could not export recording CSV.')).toBeTruthy();
  });

  it('deletes after confirmation, and reports a refused deletion', async () => {
    const bridge = setup({
      DeleteRecording: ([id]) => (id === 8 ? Promise.reject(new Error('cannot delete active recording')) : null),
    });
    render(<RecordsPage />);
    const row7 = (await screen.findByText('Recording 7')).closest('tr')!;
    fireEvent.click(row7.querySelector('button[aria-label="Delete recording"]')!);
    expect(screen.getByText('Delete Recording 7? This also removes all associated recording data.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByText('Recording 7')).toBeNull());
    expect(bridge.callsOf('DeleteRecording')).toEqual([[7]]);

    const row8 = screen.getByText('a : b').closest('tr')!;
    fireEvent.click(row8.querySelector('button[aria-label="Delete recording"]')!);
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('Could not delete recording.')).toBeTruthy();
  });
});
