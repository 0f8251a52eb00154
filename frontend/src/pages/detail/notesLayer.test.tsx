import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { installFakeBridge } from '../../testing/fakeBridge';
import { dateToChartTime } from './chartData';
import { NotesPanel } from './NotesPanel';
import { noteMarkers } from './notesLayer';

const note = (id: number, iso: string, text: string, kind = 'user') => ({ id, recordingId: 3, time: new Date(iso), text, kind });

afterEach(() => setTransport(null));

describe('noteMarkers', () => {
  it('draws a line and a label at each note, program notes in their own colours, long texts cut', () => {
    const long = 'x'.repeat(60);
    const m = noteMarkers([note(1, '2026-10-25T01:00:00Z', 'heater on'), note(2, '2026-10-25T01:05:00Z', long, 'disconnect')]);
    expect(m.shapes).toHaveLength(2);
    const [line] = m.shapes as { x0: string; x1: string; yref: string }[];
    expect(line.x0).toBe(dateToChartTime(new Date('2026-10-25T01:00:00Z')));
    expect(line.x1).toBe(line.x0);
    expect(line.yref).toBe('paper');
    const labels = m.annotations as { text: string; hovertext: string; font: { color: string } }[];
    expect(labels[0].text).toBe('heater on');
    expect(labels[1].text).toHaveLength(40);
    expect(labels[1].hovertext).toBe(long);
    expect(labels[1].font.color).not.toBe(labels[0].font.color);
    expect(noteMarkers([])).toEqual({ shapes: [], annotations: [] });
  });
});

describe('NotesPanel', () => {
  it('edits and deletes a note through the bridge and shows a refusal', async () => {
    const bridge = installFakeBridge({
      UpdateNote: (args) => {
        if (!String(args[1]).trim()) throw new Error('note text is empty');
        return { id: args[0], recordingId: 3, time: '2026-10-25T01:00:00Z', text: args[1], kind: 'user' };
      },
      DeleteNote: () => null,
    });
    render(<NotesPanel notes={[note(7, '2026-10-25T01:00:00Z', 'heater on')]} />);
    fireEvent.click(screen.getByRole('button', { name: 'Edit note heater on' }));
    const field = screen.getByLabelText('Note text');
    fireEvent.change(field, { target: { value: ' ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('note text is empty')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'heater off' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByLabelText('Note text')).toBeNull());
    expect(bridge.callsOf('UpdateNote').at(-1)).toEqual([7, 'heater off', null]);

    fireEvent.click(screen.getByRole('button', { name: 'Delete note heater on' }));
    await waitFor(() => expect(bridge.callsOf('DeleteNote')).toEqual([[7]]));
  });
});
