import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import { GetMqttStatus, onMqttStatus, PUBLISHER_OFF, type PublisherStatus as Status } from '../../api/mqtt';

/** The status line's MQTT text, or null when there is no publisher to tell of. */
export function publisherText(s: Status): string | null {
  if (s.state === 'error') return `MQTT: settings unusable: ${s.lastError}`;
  if (!s.enabled) return null;
  const waiting = s.backlog > 0 ? ` · ${s.backlog} ${s.backlog === 1 ? 'reading' : 'readings'} waiting` : '';
  if (s.connected) return `MQTT: connected${waiting}`;
  const error = s.lastError ? ` · ${s.lastError}` : '';
  return `MQTT: ${s.state === 'connecting' ? 'connecting' : 'not connected'}${waiting}${error}`;
}

/** The MQTT publisher's part of the status line: shown only when publishing is set up. */
export function PublisherStatus() {
  const [status, setStatus] = useState<Status>(PUBLISHER_OFF);
  useEffect(() => {
    let alive = true;
    const off = onMqttStatus((s) => alive && setStatus(s));
    // A back end without a publisher does not know the method: nothing to show.
    GetMqttStatus()
      .then((s) => alive && setStatus(s))
      .catch(() => {});
    return () => {
      alive = false;
      off();
    };
  }, []);
  const text = publisherText(status);
  if (!text) return null;
  const colour = status.state === 'error' ? 'error.main' : status.connected ? 'success.dark' : 'warning.dark';
  return (
    <Box
      component="span"
      data-testid="mqtt-status"
      title={status.lastError || status.broker}
      sx={{ ml: 2, color: colour, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
    >
      {text}
    </Box>
  );
}
