import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { installFakeBridge } from '../testing/fakeBridge';
import { AddNoteButton, AlarmBanner } from './RecordingAlerts';

const alarm = { serial: 41, hash: 'AAAAAAA', name: 'Bath (41)', since: '2026-10-25T01:00:00Z', recordingId: 3 };

afterEach(() => setTransport(null));

describe('AlarmBanner', () => {
  it('shows the stored alarms, follows the event, and acknowledges with one click', async () => {
    const bridge = installFakeBridge({ GetAlarms: () => [alarm], AcknowledgeAlarm: () => null });
    render(<AlarmBanner />);
    expect(await screen.findByText(/Bath \(41\) went offline/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Acknowledge' }));
    await waitFor(() => expect(screen.queryByText(/Bath \(41\)/)).toBeNull());
    expect(bridge.callsOf('AcknowledgeAlarm')).toEqual([[41]]);

    act(() => bridge.emit('sensor-alarms', [[{ ...alarm, serial: 42, name: 'Tank (42)' }]]));
    expect(await screen.findByText(/Tank \(42\) went offline/)).toBeTruthy();
    act(() => bridge.emit('sensor-alarms', [[]]));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});

describe('AddNoteButton', () => {
  it('is there only while recording', () => {
    installFakeBridge({});
    const { rerender } = render(<AddNoteButton recording={false} />);
    expect(screen.queryByRole('button', { name: 'Add note' })).toBeNull();
    rerender(<AddNoteButton recording />);
    expect(screen.getByRole('button', { name: 'Add note' })).toBeTruthy();
  });

  it('opens on the shortcut and stores the note for the running recording at the time asked', async () => {
    const bridge = installFakeBridge({
      AddNote: (args) => ({ id: 1, recordingId: 3, time: args[2], text: args[1], kind: 'user' }),
    });
    render(<AddNoteButton recording />);
    const before = Date.now();
    fireEvent.keyDown(window, { key: 'N', ctrlKey: true, shiftKey: true });
    const field = await screen.findByLabelText('Note');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Write a note first.')).toBeTruthy();
    expect(bridge.callsOf('AddNote')).toEqual([]);

    fireEvent.change(field, { target: { value: 'valve opened' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(bridge.callsOf('AddNote').length).toBe(1));
    const [id, text, time] = bridge.callsOf('AddNote')[0];
    expect(id).toBe(0);
    expect(text).toBe('valve opened');
    expect(new Date(time as string).getTime()).toBeGreaterThanOrEqual(before - 1);
  });

  it('keeps the dialog open with the error when storing fails', async () => {
    installFakeBridge({
      AddNote: () => {
        throw new Error('no recording is running');
      },
    });
    render(<AddNoteButton recording />);
    fireEvent.click(screen.getByRole('button', { name: 'Add note' }));
    fireEvent.change(await screen.findByLabelText('Note'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('no recording is running')).toBeTruthy();
  });
});
