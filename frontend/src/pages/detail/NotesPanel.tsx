// The notes of a recording as a list, each editable and deletable.
import { useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import Paper from '@mui/material/Paper';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DeleteIcon from '@mui/icons-material/Delete';
import EditIcon from '@mui/icons-material/Edit';
import { DeleteNote, UpdateNote, type Note } from '../../api/notes';

export function NotesPanel({ notes }: { notes: Note[] }) {
  const [editing, setEditing] = useState<number | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  if (notes.length === 0) return null;
  const fail = (err: unknown) => setError(String(err instanceof Error ? err.message : err));
  return (
    <Paper variant="outlined" sx={{ p: 1.5, borderRadius: 2 }} data-testid="notes-panel">
      <Typography sx={{ fontWeight: 700, mb: 1 }}>Notes</Typography>
      {error && (
        <Typography color="error" variant="body2">
          {error}
        </Typography>
      )}
      {notes.map((n) => (
        <Box key={n.id} sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 0.25 }}>
          <Typography variant="body2" color="text.secondary" sx={{ minWidth: 90 }}>
            {n.time.toLocaleTimeString()}
          </Typography>
          {editing === n.id ? (
            <>
              <TextField size="small" fullWidth label="Note text" value={text} onChange={(e) => setText(e.target.value)} />
              <Button
                size="small"
                onClick={() => {
                  setError('');
                  UpdateNote(n.id, text)
                    .then(() => setEditing(null))
                    .catch(fail);
                }}
              >
                Save
              </Button>
              <Button size="small" onClick={() => setEditing(null)}>
                Cancel
              </Button>
            </>
          ) : (
            <>
              <Typography variant="body2" sx={{ flex: 1 }}>
                {n.text}
              </Typography>
              <Tooltip title="Edit note">
                <IconButton
                  size="small"
                  aria-label={`Edit note ${n.text}`}
                  onClick={() => {
                    setText(n.text);
                    setEditing(n.id);
                  }}
                >
                  <EditIcon fontSize="small" />
                </IconButton>
              </Tooltip>
              <Tooltip title="Delete note">
                <IconButton size="small" aria-label={`Delete note ${n.text}`} onClick={() => DeleteNote(n.id).catch(fail)}>
                  <DeleteIcon fontSize="small" />
                </IconButton>
              </Tooltip>
            </>
          )}
        </Box>
      ))}
    </Paper>
  );
}
