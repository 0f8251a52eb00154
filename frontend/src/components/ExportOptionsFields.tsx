// The export dialog's options beside the separator.
import Box from '@mui/material/Box';
import Checkbox from '@mui/material/Checkbox';
import FormControlLabel from '@mui/material/FormControlLabel';
import FormLabel from '@mui/material/FormLabel';
import MenuItem from '@mui/material/MenuItem';
import Radio from '@mui/material/Radio';
import RadioGroup from '@mui/material/RadioGroup';
import TextField from '@mui/material/TextField';
import type { ExportOptions } from '../api/exportOptions';

export function ExportOptionsFields({ value, onChange }: { value: ExportOptions; onChange: (o: ExportOptions) => void }) {
  return (
    <Box sx={{ mb: 1.5, display: 'flex', flexDirection: 'column', gap: 0.5 }}>
      <FormLabel id="export-time-label" sx={{ fontSize: 13 }}>
        Time
      </FormLabel>
      <RadioGroup
        row
        aria-labelledby="export-time-label"
        value={value.time}
        onChange={(e) => onChange({ ...value, time: e.target.value === 'local' ? 'local' : 'utc' })}
      >
        <FormControlLabel value="utc" control={<Radio size="small" />} label="UTC" />
        <FormControlLabel value="local" control={<Radio size="small" />} label="Local time with offset" />
      </RadioGroup>
      <FormControlLabel
        control={
          <Checkbox size="small" checked={value.decimalComma} onChange={(e) => onChange({ ...value, decimalComma: e.target.checked })} />
        }
        label='Decimal comma (";" between fields)'
      />
      <FormControlLabel
        control={<Checkbox size="small" checked={value.notes} onChange={(e) => onChange({ ...value, notes: e.target.checked })} />}
        label="Notes column"
      />
      <TextField
        select
        size="small"
        label="Metadata"
        value={value.metadata}
        onChange={(e) => {
          const m = e.target.value;
          onChange({ ...value, metadata: m === 'comments' || m === 'sidecar' ? m : 'none' });
        }}
        sx={{ maxWidth: 280, mt: 1 }}
      >
        <MenuItem value="none">None</MenuItem>
        <MenuItem value="comments">Comment lines (#) in the CSV</MenuItem>
        <MenuItem value="sidecar">Separate .json file</MenuItem>
      </TextField>
    </Box>
  );
}
