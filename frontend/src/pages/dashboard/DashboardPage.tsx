import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Paper from '@mui/material/Paper';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import ListIcon from '@mui/icons-material/List';
import ShowChartIcon from '@mui/icons-material/ShowChart';
import SpeedIcon from '@mui/icons-material/Speed';
import FiberManualRecordIcon from '@mui/icons-material/FiberManualRecord';
import StopIcon from '@mui/icons-material/Stop';
import {
  AppVersion,
  DeactivateDevice,
  GetDevices,
  GetRecordingState,
  GetRecordings,
  ShowRecordWindow,
  StartRecording,
  StopRecording,
  subscribe,
} from '../../api/service';
import { ZERO_DATE_MS, type RecordingState } from '../../api/records';
import { ChannelPicker } from '../../components/ChannelPicker';
import { GridArea } from '../../components/GridArea';
import { optionsForKeys } from '../../lib/channelOptions';
import { ReloadGate } from '../../lib/sequence';
import { channelKey, formatDateTime } from '../../lib/sensors';
import { useStore } from './hooks';
import { dashboardSync } from './persistence';
import { Sidebar } from './Sidebar';
import {
  applyDeviceEvent,
  applyMeasurement,
  createWidget,
  dashboardChannelOptions,
  deviceStore,
  selectionLabel,
  seriesStore,
  sortedDevices,
  upkeepSelection,
  widgetStore,
  type DeviceEntry,
  type DeviceEvent,
  type Selection,
  type WidgetType,
} from './stores';
import { optionMap, TrendWidget, ValueWidget } from './Widgets';
import { PublisherStatus } from './PublisherStatus';
import { AddNoteButton, AlarmBanner } from '../../components/RecordingAlerts';

/** The status line's recording text. */
export function recordingText(state: RecordingState): string {
  const rec = state.recording;
  if (!state.active) return 'No recording active';
  let text = 'Recording';
  if (rec?.name) text += `: ${rec.name}`;
  const start = rec?.start;
  if (start && !Number.isNaN(start.getTime()) && start.getTime() > ZERO_DATE_MS) {
    text += ` (since ${formatDateTime(start)})`;
  }
  return text;
}

/** The properties sent with a new recording: the trimmed description, when there is one. */
export function startProperties(description: string): Record<string, unknown> {
  const d = description.trim();
  return d ? { description: d } : {};
}

export default function DashboardPage() {
  const deviceMap = useStore(deviceStore);
  const widgets = useStore(widgetStore);
  const devices = useMemo(() => sortedDevices(deviceMap), [deviceMap]);
  const options = useMemo(() => dashboardChannelOptions(devices), [devices]);
  const optionsByKey = useMemo(() => optionMap(options), [options]);
  const onlineCount = devices.filter((d) => d.online).length;

  const [selection, setSelection] = useState<Selection>({});
  const [recState, setRecState] = useState<RecordingState>({ active: false, recording: null });
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState('');
  const [recordCount, setRecordCount] = useState(0);
  const [picker, setPicker] = useState<WidgetType | null>(null);
  const [startOpen, setStartOpen] = useState(false);
  const [startName, setStartName] = useState('');
  const [startDescription, setStartDescription] = useState('');
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  const [dashboardReady, setDashboardReady] = useState(dashboardSync.isLoaded);
  const [notice, setNotice] = useState('');
  const [saveFailed, setSaveFailed] = useState(false);

  // Every reload that races events or other reloads follows the sequencing rule (lib/sequence).
  const deviceGate = useRef(new ReloadGate<DeviceEvent>());
  const recordingGate = useRef(new ReloadGate());
  const alive = useRef(true);

  /** Replaces the device store with the service's list; events that arrived meanwhile go on top. */
  const reloadDevices = useCallback((failText: string) => {
    const gate = deviceGate.current;
    const ticket = gate.begin();
    return GetDevices()
      .then((list) => {
        const replay = gate.accept(ticket);
        if (!alive.current || replay === null) return;
        deviceStore.replaceAll(list);
        for (const e of replay) applyDeviceEvent(e);
      })
      .catch((err) => {
        gate.fail(ticket);
        console.error(failText, err);
      });
  }, []);

  const refreshRecordings = useCallback((failText: string) => {
    const gate = recordingGate.current;
    const ticket = gate.begin();
    return Promise.all([GetRecordingState(), GetRecordings()])
      .then(([state, list]) => {
        if (!alive.current || gate.accept(ticket) === null) return;
        setRecState(state);
        setRecordCount(list.length);
      })
      .catch((err) => {
        gate.fail(ticket);
        console.error(failText, err);
      });
  }, []);

  useEffect(() => {
    alive.current = true;
    AppVersion()
      .then((v) => alive.current && setVersion(v.trim()))
      .catch((err) => console.error('AppVersion failed', err));
    void reloadDevices('GetDevices failed');
    void refreshRecordings('Initial recording data load failed');
    dashboardSync.load().then((outcome) => {
      if (!alive.current) return;
      setDashboardReady(true);
      if (outcome.ok && outcome.problem) setNotice(outcome.problem);
      if (!outcome.ok) setNotice('Could not load the saved dashboard; changes are not saved.');
    });
    const flush = () => dashboardSync.flush();
    window.addEventListener('pagehide', flush);
    const offSaveState = dashboardSync.onSaveState(setSaveFailed);

    const onDeviceEvent = (e: DeviceEvent) => {
      deviceGate.current.event(e);
      applyDeviceEvent(e);
    };
    const offs = [
      subscribe('recordings-changed', () => void refreshRecordings('recordings-changed refresh failed')),
      subscribe('sensor-measurement', (ev) => applyMeasurement(seriesStore, ev as never)),
      subscribe('sensor-device-added', (ev) => onDeviceEvent({ kind: 'added', ev })),
      subscribe('sensor-device-removed', (ev) => onDeviceEvent({ kind: 'removed', ev })),
    ];
    return () => {
      alive.current = false;
      offs.forEach((off) => off());
      offSaveState();
      window.removeEventListener('pagehide', flush);
      flush();
    };
  }, [reloadDevices, refreshRecordings]);

  useEffect(() => {
    setSelection((sel) => {
      const next = upkeepSelection(sel, devices);
      return next.serial === sel.serial && next.hash === sel.hash && next.channel === sel.channel ? sel : next;
    });
  }, [devices, selection]);

  const onSelect = useCallback((serial: number, hash: string, channel: number) => {
    setSelection({ serial, hash, channel });
  }, []);

  const onRemove = useCallback((device: DeviceEntry) => {
    setRemoving((s) => new Set(s).add(device.key));
    DeactivateDevice(device.serial, device.hash)
      .then(() => reloadDevices('GetDevices failed'), (err) => console.error('DeactivateDevice failed', err))
      .finally(() =>
        setRemoving((s) => {
          const n = new Set(s);
          n.delete(device.key);
          return n;
        }),
      );
  }, [reloadDevices]);

  // A start or stop takes its ticket like a reload: its answer stands unless a reload was sent after
  // it (that reload read the state after this change). A failed one reloads the state, since it may
  // have made an earlier reload's answer be dropped.
  const stopRecording = () => {
    setBusy(true);
    const ticket = recordingGate.current.begin();
    StopRecording()
      .then(() => {
        if (alive.current && recordingGate.current.accept(ticket) !== null) setRecState({ active: false, recording: null });
      })
      .catch((err) => {
        console.error('Recording toggle failed', err);
        void refreshRecordings('Recording state refresh failed');
      })
      .finally(() => alive.current && setBusy(false));
  };

  const startRecording = () => {
    setBusy(true);
    const ticket = recordingGate.current.begin();
    StartRecording(startName.trim(), startProperties(startDescription))
      .then((rec) => {
        if (!alive.current) return;
        if (recordingGate.current.accept(ticket) !== null) setRecState({ active: true, recording: rec });
        setStartOpen(false);
      })
      .catch((err) => {
        console.error('StartRecording failed', err);
        void refreshRecordings('Recording state refresh failed');
      })
      .finally(() => alive.current && setBusy(false));
  };

  const addWidget = (type: WidgetType, keys: string[]) => {
    const chosen = optionsForKeys(keys, options);
    if (chosen.length === 0) return;
    const w = createWidget(
      type,
      chosen.map((o) => ({ sensorId: o.sensorId, sensorHash: o.sensorHash, channel: o.channel })),
      selection,
      widgetStore.getSnapshot(),
    );
    if (w) widgetStore.append(w);
    setPicker(null);
  };

  const caption = selectionLabel(selection, devices);
  const selectedKey =
    selection.serial !== undefined && selection.channel !== undefined
      ? channelKey(selection.serial, selection.hash, selection.channel)
      : null;

  const renderWidget = useCallback(
    (id: string) => {
      const w = widgets.find((x) => x.id === id);
      if (!w) return null;
      return w.type === 'trend' ? (
        <TrendWidget widget={w} options={options} optionsByKey={optionsByKey} />
      ) : (
        <ValueWidget widget={w} options={options} optionsByKey={optionsByKey} />
      );
    },
    [widgets, options, optionsByKey],
  );

  return (
    <Box sx={{ display: 'flex', height: '100vh', bgcolor: 'background.default', overflow: 'hidden' }}>
      <Sidebar devices={devices} selection={selection} removing={removing} onSelect={onSelect} onRemove={onRemove} />
      <Box sx={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
        <Paper
          square
          elevation={0}
          sx={{
            display: 'flex',
            alignItems: 'center',
            gap: 1,
            px: 2,
            py: 1.25,
            borderBottom: 1,
            borderColor: 'divider',
            flexWrap: 'wrap',
          }}
        >
          <Button size="small" variant="outlined" startIcon={<ListIcon />} onClick={() => {
            ShowRecordWindow().catch((err) => console.error('ShowRecordWindow failed', err));
          }}>
            Recordings
          </Button>
          {recState.active ? (
            <Button
              size="small"
              variant="contained"
              color="error"
              startIcon={<StopIcon />}
              disabled={busy}
              onClick={stopRecording}
            >
              Stop Recording
            </Button>
          ) : (
            <Button
              size="small"
              variant="outlined"
              color="primary"
              startIcon={<FiberManualRecordIcon />}
              disabled={busy}
              onClick={() => {
                setStartName('');
                setStartDescription('');
                setStartOpen(true);
              }}
            >
              Start Recording
            </Button>
          )}
          <AddNoteButton recording={recState.active} />
          <Box sx={{ flex: 1 }} />
          {caption && (
            <Typography variant="body2" color="text.secondary" noWrap sx={{ maxWidth: 360 }} data-testid="selection-caption">
              {caption}
            </Typography>
          )}
          {/* Widgets are made once the saved ones are in, so a quick click cannot be overwritten by them. */}
          <Button
            size="small"
            variant="outlined"
            startIcon={<SpeedIcon />}
            disabled={!dashboardReady}
            onClick={() => setPicker('value')}
          >
            Value
          </Button>
          <Button
            size="small"
            variant="outlined"
            startIcon={<ShowChartIcon />}
            disabled={!dashboardReady}
            onClick={() => setPicker('trend')}
          >
            Trend
          </Button>
        </Paper>
        <AlarmBanner />

        {notice && (
          <Alert severity="warning" onClose={() => setNotice('')} sx={{ mx: 1.5, mt: 1.5 }} data-testid="dashboard-notice">
            {notice}
          </Alert>
        )}
        {saveFailed && (
          <Alert severity="error" sx={{ mx: 1.5, mt: 1.5 }} data-testid="dashboard-save-failed">
            Could not save the dashboard. The next change tries again.
          </Alert>
        )}
        <Box sx={{ flex: 1, minHeight: 0, overflow: 'auto', p: 1.5 }}>
          <GridArea
            items={widgets}
            render={renderWidget}
            onLayouts={(l) => widgetStore.setLayouts(l)}
            empty={
              dashboardReady ? (
                <EmptyPanel
                  title="No widgets yet."
                  text={'Use "Value" or "Trend" above to create your first widget.'}
                />
              ) : null
            }
          />
        </Box>

        <StatusLine
          version={version}
          online={onlineCount}
          offline={devices.length - onlineCount}
          records={recordCount}
          recState={recState}
        />
      </Box>

      {picker && (
        <ChannelPicker
          open
          title={picker === 'value' ? 'Select channel for value' : 'Select channels for trend'}
          multiple={picker === 'trend'}
          channelOptions={options}
          initialSelection={selectedKey ? [selectedKey] : []}
          onClose={() => setPicker(null)}
          onConfirm={(keys) => addWidget(picker, keys)}
        />
      )}

      <Dialog open={startOpen} onClose={() => !busy && setStartOpen(false)} fullWidth maxWidth="sm">
        <DialogTitle>Start recording</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            size="small"
            fullWidth
            margin="dense"
            label="Name"
            value={startName}
            disabled={busy}
            onChange={(e) => setStartName(e.target.value)}
            helperText="Leave empty to use an automatic name"
          />
          <TextField
            size="small"
            fullWidth
            margin="dense"
            label="Description"
            multiline
            minRows={3}
            value={startDescription}
            disabled={busy}
            onChange={(e) => setStartDescription(e.target.value)}
            helperText="Saved as properties.description"
          />
        </DialogContent>
        <DialogActions>
          <Button disabled={busy} onClick={() => setStartOpen(false)}>
            Cancel
          </Button>
          <Button variant="contained" disabled={busy} onClick={startRecording}>
            Start
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}

export function EmptyPanel({ title, text }: { title: string; text: string }) {
  return (
    <Box sx={{ display: 'flex', justifyContent: 'center', pt: 8 }}>
      <Paper variant="outlined" sx={{ px: 5, py: 4, textAlign: 'center', maxWidth: 460, bgcolor: 'background.paper' }}>
        <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{title}</Typography>
        <Typography variant="body2" color="text.secondary">
          {text}
        </Typography>
      </Paper>
    </Box>
  );
}

interface StatusLineProps {
  version: string;
  online: number;
  offline: number;
  records: number;
  recState: RecordingState;
}

function StatusLine({ version, online, offline, records, recState }: StatusLineProps) {
  const sep = <Box component="span" sx={{ whiteSpace: 'pre', color: 'text.disabled' }}>{'  |  '}</Box>;
  return (
    <Box
      component="footer"
      data-testid="status-line"
      sx={{
        minHeight: 32,
        display: 'flex',
        alignItems: 'center',
        px: 2,
        borderTop: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
        fontSize: 12,
        color: 'text.secondary',
      }}
    >
      <Box sx={{ flex: 1, minWidth: 0, display: 'flex' }}>
        {version && `Version: ${version}`}
        <PublisherStatus />
      </Box>
      <Box>
        Online: <Box component="span" sx={{ color: 'success.dark', fontWeight: 600 }}>{online}</Box>
        {sep}
        Offline:{' '}
        <Box component="span" sx={{ color: offline > 0 ? 'warning.dark' : 'text.secondary', fontWeight: 600 }}>
          {offline}
        </Box>
        {sep}
        Records: <Box component="span" sx={{ color: 'primary.main', fontWeight: 600 }}>{records}</Box>
        {sep}
        <Box component="span" sx={{ color: recState.active ? 'error.main' : 'text.secondary' }}>
          {recordingText(recState)}
        </Box>
      </Box>
    </Box>
  );
}
