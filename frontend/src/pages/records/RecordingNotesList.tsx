// The notes of a recording in its details on the records page.
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { useRecordingNotes } from '../detail/notesLayer';

export function RecordingNotesList({ recordingId }: { recordingId: number }) {
  const notes = useRecordingNotes(recordingId);
  if (notes.length === 0) return null;
  return (
    <Box sx={{ pb: 1.5, px: 1 }} data-testid="recording-notes">
      <Typography variant="subtitle2">Notes</Typography>
      {notes.map((n) => (
        <Typography key={n.id} variant="body2" color={n.kind === 'user' ? 'text.primary' : 'text.secondary'}>
          {`${n.time.toLocaleString()} — ${n.text}`}
        </Typography>
      ))}
    </Box>
  );
}
