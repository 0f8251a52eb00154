// Notes drawn on a recording chart: a dashed vertical line at each note's time with its text on top.
import { useEffect, useState } from 'react';
import { GetNotes, onNotesChanged, type Note } from '../../api/notes';
import { dateToChartTime } from './chartData';

const KIND_COLOR: Record<string, string> = { disconnect: '#d32f2f', reconnect: '#2e7d32' };
const MAX_LABEL = 40;

/** Plotly shapes and annotations for the notes (an empty list adds nothing). */
export function noteMarkers(notes: Note[]): { shapes: unknown[]; annotations: unknown[] } {
  const shapes: unknown[] = [];
  const annotations: unknown[] = [];
  for (const n of notes) {
    const x = dateToChartTime(n.time);
    const color = KIND_COLOR[n.kind] ?? '#f9a825';
    shapes.push({ type: 'line', xref: 'x', yref: 'paper', x0: x, x1: x, y0: 0, y1: 1, line: { color, width: 1, dash: 'dot' } });
    const label = n.text.length > MAX_LABEL ? `${n.text.slice(0, MAX_LABEL - 1)}…` : n.text;
    annotations.push({
      x,
      xref: 'x',
      y: 1,
      yref: 'paper',
      yanchor: 'bottom',
      text: label,
      hovertext: n.text,
      showarrow: false,
      textangle: 0,
      font: { size: 10, color },
      name: `note-${n.id}`,
    });
  }
  return { shapes, annotations };
}

/** The notes of a recording, kept current by the "notes-changed" event. */
export function useRecordingNotes(recordingId: number | null): Note[] {
  const [notes, setNotes] = useState<Note[]>([]);
  useEffect(() => {
    if (!recordingId) return;
    let alive = true;
    const load = () =>
      GetNotes(recordingId)
        .then((n) => alive && setNotes(n))
        .catch(() => undefined); // a back end without notes draws none
    void load();
    const off = onNotesChanged((id) => {
      if (id === recordingId) void load();
    });
    return () => {
      alive = false;
      off();
    };
  }, [recordingId]);
  return notes;
}
