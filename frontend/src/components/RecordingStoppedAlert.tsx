import { Alert, Snackbar } from '@mui/material';
import { useEffect, useState } from 'react';
import { subscribe } from '../api/service';

/**
 * Tells the user that a recording stopped on its own because its values could not be stored (a full
 * disk, a database that cannot be written). Stays until dismissed; a later message replaces it.
 */
export function RecordingStoppedAlert() {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => subscribe('recording-stopped', (ev) => setReason(ev.reason)), []);
  return (
    <Snackbar open={reason !== null} anchorOrigin={{ vertical: 'top', horizontal: 'center' }}>
      <Alert severity="error" variant="filled" onClose={() => setReason(null)}>
        {reason}
      </Alert>
    </Snackbar>
  );
}
