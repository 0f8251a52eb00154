import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import Paper from '@mui/material/Paper';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { useTheme } from '@mui/material/styles';
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import ShowChartIcon from '@mui/icons-material/ShowChart';
import TuneIcon from '@mui/icons-material/Tune';
import { GetDevices, GetRecording, GetRecordingSensors } from '../../api/service';
import type { RecordingEntry } from '../../api/records';
import { Chart } from '../../components/Chart';
import { ChannelPicker } from '../../components/ChannelPicker';
import { GridArea } from '../../components/GridArea';
import { optionsForKeys, recordingChannelOptions, type ChannelOption } from '../../lib/channelOptions';
import { CHART_BACKGROUND, CHART_GRID_COLOR, DRAG_HANDLE_CLASS, NO_DRAG_CLASS, type GridRect } from '../../lib/grid';
import { timeAxis, valueAxis } from '../../lib/chartAxes';
import { KeyedGates } from '../../lib/sequence';
import { navigate } from '../../routing';
import type { Note as RecordingNote } from '../../api/notes';
import { noteMarkers, useRecordingNotes } from './notesLayer';
import { NotesPanel } from './NotesPanel';
import { ExportRecordingCSV, SaveFileDialog } from '../../api/service';
import { exportOptionsArg, loadExportOptions } from '../../api/exportOptions';
import { CSV_FILTER, exportChannels, suggestedFileName } from '../records/recordsModel';
import {
  chartChannelKeys,
  chartChannels,
  chartTitle,
  newChart,
  parseRecordId,
  traceFor,
  type ChartChannel,
  type ChartSpec,
} from './detailModel';
import {
  clampSpan,
  dateToChartTime,
  mergeSpan,
  pointsForWidth,
  recordingSpan,
  ValuesReader,
  VIEW_READ_DELAY_MS,
  viewFromRelayout,
  type Span,
} from './chartData';

const CHART_CONFIG = { displayModeBar: false, responsive: true, scrollZoom: true };

/**
 * A recording chart's layout. The UI revision (the chart's id and channels) keeps the user's zoom while
 * the values of a zoomed span arrive, and resets it when the channels change. Zoom and pan stop at the
 * recording's start and end (`limits`), so the chart never asks for or shows time outside it.
 */
export function detailLayout(uirevision: string, textColor: string, limits: { from: Date; to: Date } | null) {
  const xaxis: Record<string, unknown> = timeAxis();
  if (limits && limits.to.getTime() > limits.from.getTime()) {
    xaxis.minallowed = dateToChartTime(limits.from);
    xaxis.maxallowed = dateToChartTime(limits.to);
  }
  return {
    autosize: true,
    margin: { l: 34, r: 10, t: 8, b: 60 },
    paper_bgcolor: CHART_BACKGROUND,
    plot_bgcolor: CHART_BACKGROUND,
    showlegend: true,
    legend: { orientation: 'h', x: 0, y: -0.2, xanchor: 'left', yanchor: 'top' },
    font: { color: textColor },
    uirevision,
    xaxis,
    yaxis: valueAxis(CHART_GRID_COLOR),
  };
}

/** The width of a chart not drawn yet: its share of the page's width. */
function estimatedWidth(columns: number): number {
  const page = typeof window !== 'undefined' ? window.innerWidth - 48 : 1200;
  return (page * Math.max(1, Math.min(12, columns || 12))) / 12;
}

export default function RecordDetailPage({ route }: { route: string }) {
  const id = useMemo(() => parseRecordId(route), [route]);
  // Loading from the first drawing on: nothing else may show before the recording is read.
  const [loading, setLoading] = useState(id !== null);
  const [error, setError] = useState(id === null ? 'Invalid recording ID.' : '');
  const [recording, setRecording] = useState<RecordingEntry | null>(null);
  const [options, setOptions] = useState<ChannelOption[]>([]);
  const [charts, setCharts] = useState<ChartSpec[]>([]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const alive = useRef(true);
  // Only the answer to a chart's latest request is taken (channels changed or zoomed meanwhile).
  const requests = useRef(new KeyedGates());
  const reader = useRef(new ValuesReader(id ?? 0));
  // Zoom and pan reads wait for a quiet moment: one read per channel for a burst of wheel ticks.
  const viewTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const chartsRef = useRef(charts);
  chartsRef.current = charts;
  const recordingRef = useRef(recording);
  recordingRef.current = recording;
  // The drawn chart boxes, for their widths.
  const boxes = useRef(new Map<string, HTMLElement>());
  const notes = useRecordingNotes(id);
  // The span the user zoomed to last (none: the whole recording), for "Export visible range".
  const visible = useRef<{ from: Date; to: Date } | null>(null);
  const [exportNote, setExportNote] = useState('');

  useEffect(() => {
    alive.current = true;
    const timers = viewTimers.current;
    if (id === null) {
      return () => {
        alive.current = false;
      };
    }
    setLoading(true);
    setError('');
    Promise.all([GetRecording(id), GetRecordingSensors(id), GetDevices()])
      .then(([rec, sensors, devices]) => {
        if (!alive.current) return;
        if (!rec) {
          setError('Recording not found.');
          setRecording(null);
          setOptions([]);
          return;
        }
        setRecording(rec);
        setOptions(recordingChannelOptions(sensors, devices));
      })
      .catch((err) => {
        console.error('Load recording detail failed', err);
        if (alive.current) setError('Could not load recording details.');
      })
      .finally(() => alive.current && setLoading(false));
    return () => {
      alive.current = false;
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, [id]);

  /**
   * Reads a chart's values: over the whole recording for new channels (the chart shows "Loading chart
   * data..." meanwhile), or over `span` after a zoom (the chart stays as it is until the values arrive;
   * a failure then leaves it so). Every span is cut to the recording's (up to now while it runs).
   */
  const loadChartData = useCallback(
    (chartId: string, channels: ChartChannel[], rec: RecordingEntry, kind: 'channels' | 'view', span: Span | null = null) => {
      const ticket = requests.current.begin(chartId);
      const current = () => alive.current && requests.current.isNewest(chartId, ticket);
      if (kind === 'channels') {
        setCharts((cs) => cs.map((c) => (c.id === chartId ? { ...c, loadingData: true, errorData: '', traces: [] } : c)));
      }
      const limits = recordingSpan(rec, new Date());
      const wanted = clampSpan(span ?? { from: null, to: null }, limits);
      const box = boxes.current.get(chartId);
      const columns = chartsRef.current.find((c) => c.id === chartId)?.layout.w ?? 12;
      const maxPoints = pointsForWidth(box && box.clientWidth > 0 ? box.clientWidth : estimatedWidth(columns));
      Promise.all(channels.map((c) => reader.current.read(c, wanted, maxPoints)))
        .then((results) => {
          if (!current()) return;
          setCharts((cs) =>
            cs.map((c) => {
              if (c.id !== chartId) return c;
              // A read of the whole recording is the chart's overview. A zoomed read refines the
              // overview inside the visible span; the overview's points outside it carry the lines on
              // to the edges (a span between two stored values holds none of its own).
              if (span === null) {
                return { ...c, loadingData: false, limits, overview: results, traces: channels.map((ch, i) => traceFor(ch, results[i])) };
              }
              const traces = channels.map((ch, i) => traceFor(ch, mergeSpan(c.overview?.[i], results[i], wanted)));
              return { ...c, loadingData: false, limits, traces };
            }),
          );
        })
        .catch((err) => {
          console.error('GetValues for chart failed', err);
          if (!current() || kind === 'view') return;
          setCharts((cs) =>
            cs.map((c) =>
              c.id === chartId ? { ...c, loadingData: false, errorData: 'Could not load chart data.', traces: [] } : c,
            ),
          );
        });
    },
    [],
  );

  const cancelViewRead = useCallback((chartId: string) => {
    const t = viewTimers.current.get(chartId);
    if (t !== undefined) clearTimeout(t);
    viewTimers.current.delete(chartId);
  }, []);

  /** Zoom or pan: read the visible span again once the user pauses; autoscale: the whole recording at once. */
  const onView = useCallback(
    (chartId: string, update: Record<string, unknown>) => {
      const change = viewFromRelayout(update);
      if (change) visible.current = change.kind === 'span' ? { from: change.from, to: change.to } : null;
      if (!change || !recordingRef.current || reader.current.alwaysFull) return;
      cancelViewRead(chartId);
      const read = () => {
        viewTimers.current.delete(chartId);
        const rec = recordingRef.current;
        const chart = chartsRef.current.find((c) => c.id === chartId);
        if (!rec || !chart || chart.loadingData) return;
        loadChartData(chartId, chart.channels, rec, 'view', change.kind === 'span' ? { from: change.from, to: change.to } : null);
      };
      if (change.kind === 'all') read();
      else viewTimers.current.set(chartId, setTimeout(read, VIEW_READ_DELAY_MS));
    },
    [loadChartData, cancelViewRead],
  );

  const onBox = useCallback((chartId: string, el: HTMLElement | null) => {
    if (el) boxes.current.set(chartId, el);
    else boxes.current.delete(chartId);
  }, []);

  const onApply = (keys: string[]) => {
    const chosen = optionsForKeys(keys, options);
    if (chosen.length === 0 || !recording) return;
    const channels = chartChannels(chosen);
    if (editing) {
      const chartId = editing;
      cancelViewRead(chartId);
      setCharts((cs) => cs.map((c) => (c.id === chartId ? { ...c, channels, title: chartTitle(channels.length) } : c)));
      setPickerOpen(false);
      setEditing(null);
      loadChartData(chartId, channels, recording, 'channels');
    } else {
      const chart = newChart(channels, charts);
      setCharts((cs) => [...cs, chart]);
      setPickerOpen(false);
      loadChartData(chart.id, channels, recording, 'channels');
    }
  };

  const editChart = useCallback((chartId: string) => {
    setEditing(chartId);
    setPickerOpen(true);
  }, []);

  const removeChart = useCallback(
    (chartId: string) => {
      cancelViewRead(chartId);
      requests.current.forget(chartId);
      setCharts((cs) => cs.filter((c) => c.id !== chartId));
    },
    [cancelViewRead],
  );

  const onLayouts = useCallback((layouts: Record<string, GridRect>) => {
    setCharts((cs) => {
      let changed = false;
      const next = cs.map((c) => {
        const l = layouts[c.id];
        if (!l || (l.x === c.layout.x && l.y === c.layout.y && l.w === c.layout.w && l.h === c.layout.h)) return c;
        changed = true;
        return { ...c, layout: { ...l } };
      });
      return changed ? next : cs;
    });
  }, []);

  const renderChart = useCallback(
    (chartId: string) => {
      const c = charts.find((x) => x.id === chartId);
      return c ? (
        <ChartCard chart={c} notes={notes} onEdit={editChart} onRemove={removeChart} onView={onView} onBox={onBox} />
      ) : null;
    },
    [charts, notes, editChart, removeChart, onView, onBox],
  );

  const editedChart = editing ? charts.find((c) => c.id === editing) : undefined;
  const createDisabled = loading || error !== '' || options.length === 0;

  let body;
  if (loading) {
    body = <Typography color="text.secondary">Loading recording...</Typography>;
  } else if (error) {
    body = <Typography color="error">{error}</Typography>;
  } else if (options.length === 0) {
    body = <Typography color="text.secondary">No channels available for this recording.</Typography>;
  } else {
    body = (
      <GridArea
        items={charts}
        render={renderChart}
        onLayouts={onLayouts}
        empty={
          <Box sx={{ display: 'flex', justifyContent: 'center', pt: 8 }}>
            <Paper variant="outlined" sx={{ px: 5, py: 4, textAlign: 'center', bgcolor: 'background.paper' }}>
              <Typography sx={{ fontWeight: 700, mb: 0.5 }}>No charts yet.</Typography>
              <Typography variant="body2" color="text.secondary">
                Use "Create chart" to select channels and add your first plot.
              </Typography>
            </Paper>
          </Box>
        }
      />
    );
  }

  return (
    <Box sx={{ minHeight: '100vh', p: 3, display: 'flex', flexDirection: 'column', gap: 2, bgcolor: 'background.default' }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 2 }}>
        <Tooltip title="Back to recordings">
          <IconButton
            aria-label="Back to recordings"
            onClick={() => navigate('/records')}
            sx={{ border: 1, borderColor: 'divider', borderRadius: 2, bgcolor: 'background.paper' }}
          >
            <ArrowBackIcon />
          </IconButton>
        </Tooltip>
        <Typography variant="h5" sx={{ fontWeight: 700, flex: 1 }}>
          Recording Charts
        </Typography>
        <Button
          variant="outlined"
          disabled={!recording || charts.length === 0}
          onClick={() => {
            if (!recording) return;
            const keys = [...new Set(charts.flatMap((c) => chartChannelKeys(c)))];
            const chosen = optionsForKeys(keys, options);
            const limits = charts.find((c) => c.limits)?.limits;
            const range = visible.current ?? limits ?? undefined;
            const opts = loadExportOptions();
            setExportNote('');
            SaveFileDialog({
              title: 'Export visible range',
              defaultFilename: suggestedFileName(recording),
              canCreateDirectories: true,
              filters: [CSV_FILTER],
            })
              .then((path) =>
                path
                  ? ExportRecordingCSV(recording.id, exportChannels(chosen), ',', path, exportOptionsArg(opts, range)).then(() =>
                      setExportNote(`Exported to ${path}`),
                    )
                  : undefined,
              )
              .catch((err) => {
                console.error('Export visible range failed', err);
                setExportNote('Could not export the visible range.');
              });
          }}
        >
          Export visible range
        </Button>
        <Button
          variant="contained"
          startIcon={<ShowChartIcon />}
          disabled={createDisabled}
          onClick={() => {
            setEditing(null);
            setPickerOpen(true);
          }}
        >
          Create chart
        </Button>
      </Box>
      {exportNote && (
        <Typography variant="body2" color="text.secondary" data-testid="export-note">
          {exportNote}
        </Typography>
      )}
      <NotesPanel notes={notes} />
      <Box sx={{ flex: 1 }}>{body}</Box>
      {pickerOpen && (
        <ChannelPicker
          open
          title={editing ? 'Edit chart channels' : 'Select channels for chart'}
          multiple
          channelOptions={options}
          initialSelection={editedChart ? chartChannelKeys(editedChart) : []}
          onClose={() => {
            setPickerOpen(false);
            setEditing(null);
          }}
          onConfirm={onApply}
        />
      )}
    </Box>
  );
}

interface ChartCardProps {
  chart: ChartSpec;
  notes: RecordingNote[];
  onEdit: (id: string) => void;
  onRemove: (id: string) => void;
  onView: (id: string, update: Record<string, unknown>) => void;
  onBox: (id: string, el: HTMLElement | null) => void;
}

const ChartCard = memo(function ChartCard({ chart, notes, onEdit, onRemove, onView, onBox }: ChartCardProps) {
  const textColor = useTheme().palette.text.secondary;
  const uirevision = `${chart.id}:${chartChannelKeys(chart).join('|')}`;
  const layout = useMemo(
    () => ({ ...detailLayout(uirevision, textColor, chart.limits ?? null), ...noteMarkers(notes) }),
    [uirevision, textColor, chart.limits, notes],
  );
  const onRelayout = useCallback((update: Record<string, unknown>) => onView(chart.id, update), [onView, chart.id]);
  const boxRef = useCallback((el: HTMLElement | null) => onBox(chart.id, el), [onBox, chart.id]);
  let content;
  if (chart.loadingData) {
    content = <Note>Loading chart data...</Note>;
  } else if (chart.errorData) {
    content = <Note error>{chart.errorData}</Note>;
  } else {
    content = (
      <Box sx={{ position: 'absolute', inset: 0 }}>
        <Chart
          fallback={<Note>Loading chart...</Note>}
          data={chart.traces}
          layout={layout}
          config={CHART_CONFIG}
          onRelayout={onRelayout}
          style={{ width: '100%', height: '100%' }}
        />
      </Box>
    );
  }
  return (
    <Paper
      variant="outlined"
      sx={{ height: '100%', display: 'flex', flexDirection: 'column', overflow: 'hidden', borderRadius: 2 }}
    >
      <Box
        className={DRAG_HANDLE_CLASS}
        sx={{ display: 'flex', alignItems: 'center', gap: 1, px: 1.5, py: 0.5, borderBottom: 1, borderColor: 'divider' }}
      >
        <Typography sx={{ fontWeight: 700, flex: 1 }} noWrap>
          {chart.title}
        </Typography>
        <Tooltip title="Edit channels">
          <IconButton size="small" aria-label="Edit channels" className={NO_DRAG_CLASS} onClick={() => onEdit(chart.id)}>
            <TuneIcon fontSize="small" />
          </IconButton>
        </Tooltip>
        <Tooltip title="Remove chart">
          <IconButton
            size="small"
            aria-label="Remove chart"
            className={NO_DRAG_CLASS}
            onClick={() => onRemove(chart.id)}
            sx={{ width: 28, height: 28, fontSize: 16 }}
          >
            x
          </IconButton>
        </Tooltip>
      </Box>
      <Box
        ref={boxRef}
        sx={{
          flex: 1,
          minHeight: 220,
          m: 1,
          border: 1,
          borderColor: 'divider',
          borderRadius: 1.5,
          bgcolor: 'background.paper',
          position: 'relative',
          display: 'flex',
        }}
      >
        {content}
      </Box>
    </Paper>
  );
});

function Note({ children, error }: { children: React.ReactNode; error?: boolean }) {
  return (
    <Box sx={{ flex: 1, display: 'flex', alignItems: 'center', justifyContent: 'center', p: 2 }}>
      <Typography variant="body2" color={error ? 'error' : 'text.secondary'} sx={{ textAlign: 'center' }}>
        {children}
      </Typography>
    </Box>
  );
}
