import { Fragment, useCallback, useEffect, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Collapse from '@mui/material/Collapse';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import FormControlLabel from '@mui/material/FormControlLabel';
import FormLabel from '@mui/material/FormLabel';
import IconButton from '@mui/material/IconButton';
import Paper from '@mui/material/Paper';
import Radio from '@mui/material/Radio';
import RadioGroup from '@mui/material/RadioGroup';
import Table from '@mui/material/Table';
import TableBody from '@mui/material/TableBody';
import TableCell from '@mui/material/TableCell';
import TableContainer from '@mui/material/TableContainer';
import TableHead from '@mui/material/TableHead';
import TableRow from '@mui/material/TableRow';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DeleteOutlineIcon from '@mui/icons-material/DeleteOutlined';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowRightIcon from '@mui/icons-material/KeyboardArrowRight';
import ShowChartIcon from '@mui/icons-material/ShowChart';
import SettingsInputComponentIcon from '@mui/icons-material/SettingsInputComponent';
import {
  DeleteRecording,
  ExportRecordingCSV,
  GetDevices,
  GetRecordingSensors,
  GetRecordings,
  SaveFileDialog,
  subscribe,
} from '../../api/service';
import type { RecordingEntry } from '../../api/records';
import { ChannelPicker } from '../../components/ChannelPicker';
import { optionKey, optionsForKeys, recordingChannelOptions, type ChannelOption } from '../../lib/channelOptions';
import { formatDateTime } from '../../lib/sensors';
import { ReloadGate } from '../../lib/sequence';
import { navigate } from '../../routing';
import {
  CSV_FILTER,
  exportChannels,
  formatDuration,
  recordingDescription,
  recordingName,
  sensorDetails,
  suggestedFileName,
  type SensorDetail,
} from './recordsModel';
import { exportOptionsArg, loadExportOptions, saveExportOptions, type ExportOptions } from '../../api/exportOptions';
import { ExportOptionsFields } from '../../components/ExportOptionsFields';
import { RecordingNotesList } from './RecordingNotesList';

interface SensorState {
  loading: boolean;
  loaded: boolean;
  error: string;
  items: SensorDetail[];
}

interface ExportState {
  open: boolean;
  id: number;
  options: ChannelOption[];
  initial: string[];
  separator: ',' | ';';
  /** The save dialog or the export runs: a second Apply does nothing. */
  busy: boolean;
}

const CLOSED_EXPORT: ExportState = { open: false, id: 0, options: [], initial: [], separator: ',', busy: false };

function CsvGlyph() {
  return (
    <Box
      component="span"
      sx={{ fontSize: 10, fontWeight: 800, letterSpacing: 0.4, border: 1.5, borderRadius: 0.75, px: 0.4, lineHeight: 1.5 }}
    >
      CSV
    </Box>
  );
}

export default function RecordsPage() {
  const [list, setList] = useState<RecordingEntry[]>([]);
  const [loading, setLoading] = useState(true);
  // A failed load takes the place of the table (with a way to try again); a failed action shows above
  // the table, which stays.
  const [loadError, setLoadError] = useState('');
  const [actionError, setActionError] = useState('');
  const [expanded, setExpanded] = useState<Record<number, boolean>>({});
  const [deleting, setDeleting] = useState<Record<number, boolean>>({});
  const [sensors, setSensors] = useState<Record<number, SensorState>>({});
  const [deleteDialog, setDeleteDialog] = useState<{ open: boolean; id: number; name: string }>({
    open: false,
    id: 0,
    name: '',
  });
  const [exp, setExp] = useState<ExportState>(CLOSED_EXPORT);
  const [exportOptions, setExportOptions] = useState<ExportOptions>(loadExportOptions);
  const [config, setConfig] = useState<{ open: boolean; sensor: SensorDetail | null }>({ open: false, sensor: null });
  const alive = useRef(true);

  // Reloads race each other and deletions (lib/sequence): only the newest answer is taken, and a
  // recording deleted here never comes back from an answer read before its deletion.
  const listGate = useRef(new ReloadGate());
  const deleted = useRef(new Set<number>());
  const exporting = useRef(false);

  // "Loading recordings..." shows until the first answer (or on a retry); later reloads keep the
  // table in place until their answer replaces it.
  const loadList = useCallback((showLoading = false) => {
    const ticket = listGate.current.begin();
    if (showLoading) setLoading(true);
    GetRecordings()
      .then((r) => {
        if (!alive.current || listGate.current.accept(ticket) === null) return;
        setList((Array.isArray(r) ? r : []).filter((x) => !deleted.current.has(x.id)));
        setLoadError('');
        setLoading(false);
      })
      .catch((err) => {
        console.error('GetRecordings failed', err);
        listGate.current.fail(ticket);
        if (!alive.current || !listGate.current.isNewest(ticket)) return;
        setLoadError('Could not load recordings.');
        setLoading(false);
      });
  }, []);

  useEffect(() => {
    alive.current = true;
    loadList();
    const off = subscribe('recordings-changed', () => loadList());
    return () => {
      alive.current = false;
      off();
    };
  }, [loadList]);

  const toggle = (id: number) => {
    setExpanded((e) => ({ ...e, [id]: !e[id] }));
    const s = sensors[id];
    if (s && (s.loaded || s.loading)) return;
    setSensors((m) => ({ ...m, [id]: { loading: true, loaded: false, error: '', items: [] } }));
    Promise.all([GetRecordingSensors(id), GetDevices()])
      .then(([rs, devices]) => {
        if (!alive.current) return;
        setSensors((m) => ({ ...m, [id]: { loading: false, loaded: true, error: '', items: sensorDetails(rs, devices) } }));
      })
      .catch((err) => {
        console.error('GetRecordingSensors failed', err);
        if (!alive.current) return;
        setSensors((m) => ({
          ...m,
          [id]: { loading: false, loaded: false, error: 'Could not load sensor list.', items: [] },
        }));
      });
  };

  const openChart = (id: number) => navigate(`/records/${id}`);

  const startExport = (r: RecordingEntry) => {
    Promise.all([GetRecordingSensors(r.id), GetDevices()])
      .then(([rs, devices]) => {
        if (!alive.current) return;
        const options = recordingChannelOptions(rs, devices);
        setExp({ open: true, id: r.id, options, initial: options.map(optionKey), separator: ',', busy: false });
      })
      .catch((err) => {
        console.error('Load export options failed', err);
        if (alive.current) setActionError('Could not load channels for export.');
      });
  };

  const confirmExport = async (keys: string[]) => {
    const chosen = optionsForKeys(keys, exp.options);
    if (chosen.length === 0 || exporting.current) return;
    exporting.current = true;
    setExp((e) => ({ ...e, busy: true }));
    const done = (next: ExportState | null) => {
      exporting.current = false;
      if (alive.current) setExp((e) => next ?? { ...e, busy: false });
    };
    const rec = list.find((r) => r.id === exp.id) ?? { id: exp.id, name: '' };
    let path: string;
    try {
      path = await SaveFileDialog({
        title: 'Export recording CSV',
        defaultFilename: suggestedFileName(rec),
        canCreateDirectories: true,
        filters: [CSV_FILTER],
      });
    } catch (err) {
      console.error('Save file dialog failed', err);
      if (alive.current) setActionError('Could not choose export path.');
      done(null);
      return;
    }
    if (!path) {
      done(CLOSED_EXPORT);
      return;
    }
    try {
      await ExportRecordingCSV(exp.id, exportChannels(chosen), exp.separator, path, exportOptionsArg(exportOptions));
      if (alive.current) setActionError('');
      done(CLOSED_EXPORT);
    } catch (err) {
      console.error('ExportRecordingCSV failed', err);
      if (alive.current) setActionError('Could not export recording CSV.');
      done(null);
    }
  };

  const confirmDelete = () => {
    const id = deleteDialog.id;
    setDeleting((d) => ({ ...d, [id]: true }));
    setActionError('');
    DeleteRecording(id)
      .then(() => {
        deleted.current.add(id);
        setDeleteDialog({ open: false, id: 0, name: '' });
        setList((l) => l.filter((r) => r.id !== id));
        setExpanded(({ [id]: _e, ...rest }) => rest);
        setSensors(({ [id]: _s, ...rest }) => rest);
      })
      .catch((err) => {
        console.error('DeleteRecording failed', err);
        setActionError('Could not delete recording.');
      })
      .finally(() =>
        setDeleting((d) => {
          const { [id]: _d, ...rest } = d;
          return rest;
        }),
      );
  };

  const deleteRunning = deleting[deleteDialog.id] === true;

  let body;
  if (loading) {
    body = <Typography color="text.secondary">Loading recordings...</Typography>;
  } else if (loadError) {
    body = (
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 2 }}>
        <Typography color="error">{loadError}</Typography>
        <Button size="small" variant="outlined" onClick={() => loadList(true)}>
          Retry
        </Button>
      </Box>
    );
  } else if (list.length === 0) {
    body = <Typography color="text.secondary">No recordings yet.</Typography>;
  } else {
    body = (
      <TableContainer component={Paper} variant="outlined" sx={{ bgcolor: 'background.paper' }}>
        <Table size="small">
          <TableHead>
            <TableRow>
              <TableCell sx={{ width: 40 }} />
              <TableCell>Name</TableCell>
              <TableCell>Start</TableCell>
              <TableCell>End</TableCell>
              <TableCell>Duration</TableCell>
              <TableCell sx={{ width: 180 }}>Actions</TableCell>
            </TableRow>
          </TableHead>
          <TableBody>
            {list.map((r) => {
              const open = expanded[r.id] === true;
              const busy = deleting[r.id] === true;
              const askDelete = () => setDeleteDialog({ open: true, id: r.id, name: recordingName(r) });
              return (
                <Fragment key={r.id}>
                  <TableRow hover sx={{ '& > td': { borderBottom: open ? 'none' : undefined } }}>
                    <TableCell>
                      <IconButton
                        size="small"
                        aria-label="Toggle details"
                        aria-expanded={open}
                        onClick={() => toggle(r.id)}
                      >
                        {open ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowRightIcon fontSize="small" />}
                      </IconButton>
                    </TableCell>
                    <TableCell sx={{ fontWeight: 600 }}>{recordingName(r)}</TableCell>
                    <TableCell>{formatDateTime(r.start)}</TableCell>
                    <TableCell>{formatDateTime(r.end)}</TableCell>
                    <TableCell>{r.end ? formatDuration(r.start, r.end) : 'active'}</TableCell>
                    <TableCell>
                      <Box sx={{ display: 'flex', alignItems: 'center' }}>
                        <Tooltip title="Open chart">
                          <span>
                            <IconButton
                              size="small"
                              color="primary"
                              aria-label="Open chart"
                              disabled={busy}
                              onClick={() => openChart(r.id)}
                            >
                              <ShowChartIcon fontSize="small" />
                            </IconButton>
                          </span>
                        </Tooltip>
                        <Tooltip title="Export CSV">
                          <span>
                            <IconButton size="small" aria-label="Export CSV" disabled={busy} onClick={() => startExport(r)}>
                              <CsvGlyph />
                            </IconButton>
                          </span>
                        </Tooltip>
                        <Box sx={{ flex: 1 }} />
                        <Tooltip title={busy ? 'Deleting...' : 'Delete recording'}>
                          <span>
                            <IconButton
                              size="small"
                              color="error"
                              aria-label="Delete recording"
                              disabled={busy}
                              onClick={askDelete}
                            >
                              <DeleteOutlineIcon fontSize="small" />
                            </IconButton>
                          </span>
                        </Tooltip>
                      </Box>
                    </TableCell>
                  </TableRow>
                  <TableRow>
                    <TableCell colSpan={6} sx={{ py: 0, borderBottom: open ? undefined : 'none' }}>
                      <Collapse in={open} timeout="auto" unmountOnExit>
                        <RecordingDetails
                          recording={r}
                          sensors={sensors[r.id]}
                          busy={busy}
                          onOpenChart={() => openChart(r.id)}
                          onExport={() => startExport(r)}
                          onDelete={askDelete}
                          onConfig={(s) => setConfig({ open: true, sensor: s })}
                        />
                        <RecordingNotesList recordingId={r.id} />
                      </Collapse>
                    </TableCell>
                  </TableRow>
                </Fragment>
              );
            })}
          </TableBody>
        </Table>
      </TableContainer>
    );
  }

  return (
    <Box sx={{ height: '100dvh', display: 'flex', flexDirection: 'column', p: 3, gap: 2, overflow: 'auto', bgcolor: 'background.default' }}>
      <Typography variant="h5" sx={{ fontWeight: 700 }}>
        Recordings
      </Typography>
      {actionError && (
        <Alert severity="error" onClose={() => setActionError('')} data-testid="records-action-error">
          {actionError}
        </Alert>
      )}
      {body}

      <Dialog
        open={deleteDialog.open}
        onClose={() => !deleteRunning && setDeleteDialog({ open: false, id: 0, name: '' })}
        fullWidth
        maxWidth="xs"
      >
        <DialogTitle>Delete recording?</DialogTitle>
        <DialogContent>
          <Box
            sx={{
              display: 'flex',
              gap: 1.5,
              alignItems: 'flex-start',
              border: 1,
              borderColor: 'warning.main',
              borderRadius: 1.5,
              p: 1.5,
            }}
          >
            <InfoOutlinedIcon color="warning" fontSize="small" sx={{ mt: 0.25 }} />
            <Typography variant="body2" sx={{ color: 'warning.dark' }}>
              Delete {deleteDialog.name}? This also removes all associated recording data.
            </Typography>
          </Box>
        </DialogContent>
        <DialogActions>
          <Button disabled={deleteRunning} onClick={() => setDeleteDialog({ open: false, id: 0, name: '' })}>
            Cancel
          </Button>
          <Button variant="contained" color="error" disabled={deleteRunning} onClick={confirmDelete}>
            {deleteRunning ? 'Deleting...' : 'Delete'}
          </Button>
        </DialogActions>
      </Dialog>

      <ChannelPicker
        open={exp.open}
        title="Export recording CSV"
        multiple
        channelOptions={exp.options}
        initialSelection={exp.initial}
        extraHeader={
          <Box sx={{ mb: 1.5 }}>
            <FormLabel id="separator-label" sx={{ fontSize: 13 }}>
              Separator
            </FormLabel>
            <RadioGroup
              row
              aria-labelledby="separator-label"
              value={exp.separator}
              onChange={(e) => setExp((s) => ({ ...s, separator: e.target.value === ';' ? ';' : ',' }))}
            >
              <FormControlLabel value="," control={<Radio size="small" />} label="Comma" />
              <FormControlLabel value=";" control={<Radio size="small" />} label="Semicolon" />
            </RadioGroup>
            <ExportOptionsFields
              value={exportOptions}
              onChange={(o) => {
                setExportOptions(o);
                saveExportOptions(o);
              }}
            />
          </Box>
        }
        busy={exp.busy}
        busyLabel="Exporting..."
        onClose={() => setExp(CLOSED_EXPORT)}
        onConfirm={(keys) => void confirmExport(keys)}
      />

      <Dialog open={config.open} onClose={() => setConfig({ open: false, sensor: null })} fullWidth maxWidth="sm">
        <DialogTitle>
          {config.sensor ? `${config.sensor.name || `Sensor ${config.sensor.serial}`} — channel configuration` : ''}
        </DialogTitle>
        <DialogContent dividers>
          {!config.sensor || config.sensor.channels.length === 0 ? (
            <Typography color="text.secondary">No channel configuration available.</Typography>
          ) : (
            config.sensor.channels.map((c, i) => (
              <Box key={`${c.nb}-${i}`} sx={{ display: 'flex', justifyContent: 'space-between', gap: 2, py: 0.5 }}>
                <Typography sx={{ fontWeight: 500 }}>Ch {c.nb || i + 1}</Typography>
                <Typography sx={{ textAlign: 'right' }}>
                  {c.name || 'Unnamed'}
                  {c.unit ? ` [${c.unit}]` : ''}
                </Typography>
              </Box>
            ))
          )}
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setConfig({ open: false, sensor: null })}>Close</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}

interface DetailsProps {
  recording: RecordingEntry;
  sensors: SensorState | undefined;
  busy: boolean;
  onOpenChart: () => void;
  onExport: () => void;
  onDelete: () => void;
  onConfig: (s: SensorDetail) => void;
}

function RecordingDetails({ recording, sensors, busy, onOpenChart, onExport, onDelete, onConfig }: DetailsProps) {
  let sensorBody;
  if (!sensors || sensors.loading) {
    sensorBody = (
      <Typography variant="body2" color="text.secondary">
        Loading sensor list...
      </Typography>
    );
  } else if (sensors.error) {
    sensorBody = (
      <Typography variant="body2" color="error">
        {sensors.error}
      </Typography>
    );
  } else if (sensors.items.length === 0) {
    sensorBody = <Typography variant="body2">No sensors found.</Typography>;
  } else {
    sensorBody = sensors.items.map((s) => {
      const name = s.name || `Sensor ${s.serial}`;
      return (
        <Box key={`${s.serial}:${s.hash}`} sx={{ display: 'flex', alignItems: 'center', gap: 1, py: 0.5 }}>
          <Box sx={{ flex: 1, minWidth: 0 }}>
            <Typography variant="body2" sx={{ fontWeight: 600 }}>
              {name}
            </Typography>
            <Typography variant="caption" color="text.secondary">
              SN {s.serial} | Hash {s.hash} | Samples {s.number_of_samples ?? 0}
            </Typography>
          </Box>
          <IconButton size="small" aria-label={`Open channel configuration for ${name}`} onClick={() => onConfig(s)}>
            <SettingsInputComponentIcon fontSize="small" />
          </IconButton>
        </Box>
      );
    });
  }
  return (
    <Box sx={{ py: 1.5, pl: 6, pr: 1, display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Box>
        <Typography variant="caption" sx={{ fontWeight: 700 }}>
          Description
        </Typography>
        <Typography variant="body2" sx={{ whiteSpace: 'pre-wrap' }}>
          {recordingDescription(recording)}
        </Typography>
      </Box>
      <Box>
        <Typography variant="caption" sx={{ fontWeight: 700 }}>
          Sensors
        </Typography>
        {sensorBody}
      </Box>
      <Box sx={{ display: 'flex', gap: 1, alignItems: 'center' }}>
        <Tooltip title="Open chart">
          <span>
            <Button size="small" variant="outlined" startIcon={<ShowChartIcon />} disabled={busy} onClick={onOpenChart}>
              Visualize
            </Button>
          </span>
        </Tooltip>
        <Button size="small" variant="outlined" disabled={busy} onClick={onExport}>
          Export CSV
        </Button>
        <Box sx={{ flex: 1 }} />
        <Button size="small" variant="outlined" color="error" disabled={busy} onClick={onDelete}>
          {busy ? 'Deleting...' : 'Delete'}
        </Button>
      </Box>
    </Box>
  );
}
