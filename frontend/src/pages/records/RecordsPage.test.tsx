import { describe, expect, it, vi, beforeEach } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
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

  it('shows the load error in place of the table, with a way to try again', async () => {
    let fail = true;
    setup({ GetRecordings: () => (fail ? Promise.reject(new Error('disk')) : recordings) });
    render(<RecordsPage />);
    expect(await screen.findByText('Could not load recordings.')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('GetRecordings failed', expect.anything());
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Recording 7')).toBeTruthy();
    expect(screen.queryByText('Could not load recordings.')).toBeNull();
  });

  it('shows the newest list whatever order the reloads answer in, and never a deleted recording again', async () => {
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    const bridge = setup({
      GetRecordings: () => {
        const d = deferred<unknown>();
        answers.push(d);
        return d.promise;
      },
      DeleteRecording: () => null,
    });
    render(<RecordsPage />);
    await act(async () => answers[0].resolve(recordings));
    // Recording 7 is deleted here; the reload of an earlier change, read before the deletion,
    // answers after it.
    bridge.emit('recordings-changed', []);
    const row7 = (await screen.findByText('Recording 7')).closest('tr')!;
    fireEvent.click(row7.querySelector('button[aria-label="Delete recording"]')!);
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByText('Recording 7')).toBeNull());
    await act(async () => answers[1].resolve(recordings));
    expect(screen.queryByText('Recording 7')).toBeNull();

    // Two more reloads; the older one answers last and is dropped.
    bridge.emit('recordings-changed', []);
    bridge.emit('recordings-changed', []);
    await waitFor(() => expect(answers).toHaveLength(4));
    const newer = [{ id: 9, name: 'newest', start: '2026-03-09T11:00:00Z' }, ...recordings];
    await act(async () => answers[3].resolve(newer));
    await act(async () => answers[2].resolve(recordings));
    expect(screen.getByText('newest')).toBeTruthy();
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

  it("lists the recording's notes in its details", async () => {
    setup({ GetNotes: ([id]) => (id === 8 ? [{ id: 1, recordingId: 8, time: '2026-03-09T10:30:00Z', text: 'lid opened', kind: 'user' }] : []) });
    render(<RecordsPage />);
    const row = (await screen.findByText('a : b')).closest('tr') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'Toggle details' }));
    expect(await screen.findByText(/lid opened/)).toBeTruthy();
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

  it('sends the chosen export options and remembers them for the next export', async () => {
    const bridge = setup({ SaveFileDialog: () => 'out/a.csv', ExportRecordingCSV: () => null });
    const { unmount } = render(<RecordsPage />);
    await openExport('a : b');
    fireEvent.click(screen.getByLabelText('Local time with offset'));
    fireEvent.click(screen.getByLabelText('Notes column'));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(bridge.callsOf('ExportRecordingCSV')).toHaveLength(1));
    expect(bridge.callsOf('ExportRecordingCSV')[0][4]).toEqual({ time: 'local', notes: true });
    unmount();

    render(<RecordsPage />);
    await openExport('a : b');
    expect((screen.getByLabelText('Local time with offset') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Notes column') as HTMLInputElement).checked).toBe(true);
    window.localStorage.removeItem('tarn.exportOptions');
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

  it('shows the export failure above the table, which stays', async () => {
    setup({ SaveFileDialog: () => 'x.csv', ExportRecordingCSV: () => Promise.reject(new Error('disk full')) });
    render(<RecordsPage />);
    await openExport('Recording 7');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(await screen.findByText('Could not export recording CSV.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByText('Recording 7')).toBeTruthy();
    expect(screen.getByText('Could not export recording CSV.')).toBeTruthy();
  });

  it('runs one export at a time: no second save dialog while the first export runs', async () => {
    const exported = deferred<unknown>();
    const bridge = setup({ SaveFileDialog: () => 'x.csv', ExportRecordingCSV: () => exported.promise });
    render(<RecordsPage />);
    await openExport('Recording 7');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    const busy = await screen.findByRole('button', { name: 'Exporting...' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(busy);
    await act(async () => exported.resolve(null));
    await waitFor(() => expect(screen.queryByText('Export recording CSV')).toBeNull());
    expect(bridge.callsOf('SaveFileDialog')).toHaveLength(1);
    expect(bridge.callsOf('ExportRecordingCSV')).toHaveLength(1);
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
    expect(screen.getByText('a : b')).toBeTruthy();
  });
});

/** A promise with its resolve at hand, for answers that arrive when the test says so. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
