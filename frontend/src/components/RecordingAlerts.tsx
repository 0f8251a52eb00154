// The dashboard's parts for a running recording: the banner of sensors that dropped out of it (one
// click acknowledges) and "Add note" (also Ctrl+Shift+N / Cmd+Shift+N).
import { useCallback, useEffect, useState } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Stack from '@mui/material/Stack';
import TextField from '@mui/material/TextField';
import NoteAddIcon from '@mui/icons-material/NoteAdd';
import { AcknowledgeAlarm, AddNote, GetAlarms, onAlarms, type SensorAlarm } from '../api/notes';

function clock(d: Date): string {
  return d.toLocaleTimeString();
}

export function AlarmBanner() {
  const [alarms, setAlarms] = useState<SensorAlarm[]>([]);
  useEffect(() => {
    let alive = true;
    GetAlarms()
      .then((a) => alive && setAlarms(a))
      .catch(() => undefined); // a back end without alarms shows none
    const off = onAlarms(setAlarms);
    return () => {
      alive = false;
      off();
    };
  }, []);
  if (alarms.length === 0) return null;
  return (
    <Stack spacing={0.5} sx={{ px: 2, pt: 1 }}>
      {alarms.map((a) => (
        <Alert
          key={a.serial}
          severity="error"
          role="alert"
          action={
            <Button
              color="inherit"
              size="small"
              onClick={() => {
                setAlarms((list) => list.filter((x) => x.serial !== a.serial));
                AcknowledgeAlarm(a.serial).catch((err) => console.error('AcknowledgeAlarm failed', err));
              }}
            >
              Acknowledge
            </Button>
          }
        >
          {`${a.name} went offline at ${clock(a.since)} during the recording.`}
        </Alert>
      ))}
    </Stack>
  );
}

export const ADD_NOTE_SHORTCUT = 'Ctrl+Shift+N';

export function AddNoteButton({ recording }: { recording: boolean }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [time, setTime] = useState<Date | null>(null);

  const openDialog = useCallback(() => {
    setTime(new Date()); // the moment the user asked, not when they finished typing
    setText('');
    setError('');
    setOpen(true);
  }, []);

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === 'n') {
        e.preventDefault();
        openDialog();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [recording, openDialog]);

  if (!recording) return null;
  const save = () => {
    if (!text.trim()) {
      setError('Write a note first.');
      return;
    }
    setBusy(true);
    AddNote(0, text, time ?? undefined)
      .then(() => setOpen(false))
      .catch((err) => setError(String(err instanceof Error ? err.message : err)))
      .finally(() => setBusy(false));
  };
  return (
    <>
      <Button size="small" variant="outlined" startIcon={<NoteAddIcon />} onClick={openDialog} title={ADD_NOTE_SHORTCUT}>
        Add note
      </Button>
      <Dialog open={open} onClose={() => setOpen(false)} fullWidth maxWidth="sm">
        <DialogTitle>Add note</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            fullWidth
            multiline
            margin="dense"
            label="Note"
            value={text}
            error={!!error}
            helperText={error || (time ? `At ${clock(time)}` : '')}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                save();
              }
            }}
          />
        </DialogContent>
        <DialogActions>
          <Button disabled={busy} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button variant="contained" disabled={busy} onClick={save}>
            Save
          </Button>
        </DialogActions>
      </Dialog>
    </>
  );
}
