import { lazy, memo, Suspense, useMemo, useRef, useState, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import IconButton from '@mui/material/IconButton';
import Paper from '@mui/material/Paper';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { useTheme } from '@mui/material/styles';
import TuneIcon from '@mui/icons-material/Tune';
import { ChannelPicker } from '../../components/ChannelPicker';
import { optionKey, optionsForKeys, type ChannelOption } from '../../lib/channelOptions';
import { CHART_GRID_COLOR, DRAG_HANDLE_CLASS, NO_DRAG_CLASS } from '../../lib/grid';
import { chartDrawQueue, useInView, usePacedValue } from '../../components/pacing';
import { channelColor, channelLabel, formatValue, stripChannelPrefix } from '../../lib/sensors';
import { useSeries, useSeriesList } from './hooks';
import {
  refKey,
  seriesStats,
  widgetChannelPatch,
  widgetChannels,
  widgetStore,
  type ChannelRef,
  type Series,
  type Widget,
} from './stores';

/**
 * Shortest time between two redraws of a live trend chart: a little under a second, so a chart over
 * sensors that read once a second redraws with each reading, in step with it (see `LATE_TAKE_MS`).
 */
export const TREND_REDRAW_MS = 900;

export interface WidgetProps {
  widget: Widget;
  options: readonly ChannelOption[];
  optionsByKey: ReadonlyMap<string, ChannelOption>;
}

function toRefs(options: readonly ChannelOption[]): ChannelRef[] {
  return options.map((o) => ({ sensorId: o.sensorId, sensorHash: o.sensorHash, channel: o.channel }));
}

function WidgetCard({ header, children }: { header: ReactNode; children: ReactNode }) {
  return (
    <Paper
      variant="outlined"
      sx={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        overflow: 'hidden',
        bgcolor: 'background.paper',
        borderRadius: 2,
        // A card's redraw never changes the layout around it.
        contain: 'strict',
      }}
    >
      <Box
        className={DRAG_HANDLE_CLASS}
        sx={{
          display: 'flex',
          alignItems: 'center',
          gap: 1,
          px: 1.5,
          py: 0.5,
          borderBottom: 1,
          borderColor: 'divider',
          minHeight: 36,
        }}
      >
        {header}
      </Box>
      <Box sx={{ flex: 1, minHeight: 0, p: 1.25, display: 'flex', flexDirection: 'column', overflow: 'auto' }}>
        {children}
      </Box>
    </Paper>
  );
}

function RemoveButton({ id }: { id: string }) {
  return (
    <IconButton
      size="small"
      aria-label="remove widget"
      className={NO_DRAG_CLASS}
      onClick={() => widgetStore.remove(id)}
      sx={{ fontSize: 18, lineHeight: 1, width: 28, height: 28 }}
    >
      ×
    </IconButton>
  );
}

/** A widget's sensor that is not plugged in (or no longer known) stays on the dashboard, marked so. */
function OfflineChip() {
  return <Chip size="small" variant="outlined" color="warning" label="offline" sx={{ height: 20, fontSize: 11 }} />;
}

function minMaxText(min: number | undefined, max: number | undefined, fmt?: string): string {
  return min === undefined || max === undefined
    ? 'min/max --'
    : `min ${formatValue(min, fmt)} / max ${formatValue(max, fmt)}`;
}

/**
 * Texts that follow a channel's buffer. Only these small children redraw when a reading comes in (the
 * cards around them, with their headers and buttons, stay as they are), and not at all while out of
 * view.
 */
function LatestText({ channelKey, fmt, unit = '', live }: { channelKey: string; fmt?: string; unit?: string; live: boolean }) {
  const series = useSeries(channelKey, live);
  return <>{formatValue(series?.y[series.y.length - 1], fmt) + unit}</>;
}

function StatsText({ channelKey, fmt, live, avg }: { channelKey: string; fmt?: string; live: boolean; avg: boolean }) {
  const stats = seriesStats(useSeries(channelKey, live));
  const minMax = minMaxText(stats.min, stats.max, fmt);
  if (!avg) return <>{minMax}</>;
  return <>{`${minMax} · ${stats.avg === undefined ? 'avg --' : `avg ${formatValue(stats.avg, fmt)}`}`}</>;
}

export const ValueWidget = memo(function ValueWidget({ widget, options, optionsByKey }: WidgetProps) {
  const [pickerOpen, setPickerOpen] = useState(false);
  const ref = widgetChannels(widget)[0];
  const key = refKey(ref);
  const option = optionsByKey.get(key);
  const fmt = option?.fmt;
  const caption = stripChannelPrefix(option?.name ?? '');
  const body = useRef<HTMLDivElement | null>(null);
  const inView = useInView(body);

  return (
    <WidgetCard
      header={
        <>
          <Typography variant="caption" color="text.secondary" noWrap sx={{ flex: 1, minWidth: 0 }}>
            Sensor {ref.sensorId} / {ref.sensorHash} / Ch {ref.channel}
          </Typography>
          {!option?.online && <OfflineChip />}
          <Tooltip title="Select channel">
            <IconButton
              size="small"
              aria-label="Select channel"
              className={NO_DRAG_CLASS}
              onClick={() => setPickerOpen(true)}
            >
              <TuneIcon fontSize="small" />
            </IconButton>
          </Tooltip>
          <RemoveButton id={widget.id} />
        </>
      }
    >
      <Box
        ref={body}
        sx={{
          flex: 1,
          border: 1,
          borderColor: 'divider',
          borderRadius: 1.5,
          p: 1.5,
          display: 'flex',
          flexDirection: 'column',
          justifyContent: 'center',
          minHeight: 0,
        }}
      >
        {caption && (
          <Typography variant="caption" color="text.secondary" noWrap>
            {caption}
          </Typography>
        )}
        <Box sx={{ display: 'flex', alignItems: 'baseline', gap: 0.75 }}>
          <Typography
            data-testid="value-latest"
            sx={{ fontSize: 32, fontWeight: 800, lineHeight: 1.15, fontVariantNumeric: 'tabular-nums' }}
          >
            <LatestText channelKey={key} fmt={fmt} live={inView} />
          </Typography>
          {option?.unit && (
            <Typography color="text.secondary" sx={{ fontSize: 14 }}>
              {option.unit}
            </Typography>
          )}
        </Box>
        <Typography variant="caption" color="text.secondary" data-testid="value-stats" noWrap>
          <StatsText channelKey={key} fmt={fmt} live={inView} avg />
        </Typography>
      </Box>
      {pickerOpen && (
        <ChannelPicker
          open
          title="Select channel for value"
          multiple={false}
          channelOptions={options}
          initialSelection={[key]}
          onClose={() => setPickerOpen(false)}
          onConfirm={(keys) => {
            const chosen = optionsForKeys(keys, options);
            if (chosen.length === 0) return;
            widgetStore.merge(widget.id, widgetChannelPatch(toRefs(chosen.slice(0, 1))));
            setPickerOpen(false);
          }}
        />
      )}
    </WidgetCard>
  );
});

function traceName(r: ChannelRef): string {
  return `S${r.sensorId}/${r.sensorHash}/K${r.channel}`;
}

const LiveTrendChart = lazy(() => import('../../components/LiveTrendChart'));

/** What a trend's data revision was computed from. */
export interface DataRevision {
  keys: readonly string[];
  list: readonly (Series | undefined)[];
  revision: number;
}

/**
 * The chart takes new line data only when its data revision changes. It changes whenever the set of
 * channels or any of their buffers changes (a buffer is a new object on every change): a sum of the
 * buffers' own counters would stay the same when one channel is swapped for another of the same
 * sensor, and the chart would keep drawing the former channel's values.
 */
export function nextDataRevision(
  prev: DataRevision | null,
  keys: readonly string[],
  list: readonly (Series | undefined)[],
): DataRevision {
  if (
    prev &&
    prev.keys.length === keys.length &&
    prev.keys.every((k, i) => k === keys[i]) &&
    prev.list.length === list.length &&
    prev.list.every((s, i) => s === list[i])
  ) {
    return prev;
  }
  return { keys, list, revision: (prev?.revision ?? 0) + 1 };
}

/**
 * The trend's chart. It alone follows the buffers of all the trend's channels, paced: its redraws are
 * spread over display frames with the other charts', at most one a second (its channels' sensors read
 * at different moments, and redrawing for each of them would repaint the chart area several times a
 * second for no visible gain), and skipped while the chart is out of view.
 */
const TrendChart = memo(function TrendChart({ refs, keys }: { refs: readonly ChannelRef[]; keys: readonly string[] }) {
  const seriesList = useSeriesList(keys);
  const chartBox = useRef<HTMLDivElement | null>(null);
  const inView = useInView(chartBox);
  const live = useMemo(() => ({ refs, keys, list: seriesList }), [refs, keys, seriesList]);
  const shown = usePacedValue(live, inView, chartDrawQueue, TREND_REDRAW_MS);

  const revisionRef = useRef<DataRevision | null>(null);
  revisionRef.current = nextDataRevision(revisionRef.current, shown.keys, shown.list);
  const revision = revisionRef.current.revision;
  const hasData = shown.list.some((s) => s !== undefined && s.y.length > 0);

  const lines = useMemo(
    () =>
      shown.refs.flatMap((r, i) => {
        const ser = shown.list[i];
        if (!ser || ser.y.length === 0) return [];
        return [{ name: traceName(r), color: channelColor(r.sensorId, r.channel), x: ser.x, y: ser.y }];
      }),
    [shown],
  );

  const theme = useTheme();
  return (
    <Box
      ref={chartBox}
      sx={{
        flex: 1,
        minHeight: 220,
        border: 1,
        borderColor: 'divider',
        borderRadius: 1.5,
        bgcolor: 'background.paper',
        position: 'relative',
        display: 'flex',
        alignItems: 'stretch',
        justifyContent: 'stretch',
      }}
    >
      {!hasData ? (
        <CenteredNote>No trend data yet</CenteredNote>
      ) : (
        <Box sx={{ position: 'absolute', inset: 0 }}>
          <Suspense fallback={<CenteredNote>Loading trend chart...</CenteredNote>}>
            <LiveTrendChart
              lines={lines}
              revision={revision}
              textColor={theme.palette.text.secondary}
              gridColor={CHART_GRID_COLOR}
              fontFamily={String(theme.typography.fontFamily)}
            />
          </Suspense>
        </Box>
      )}
    </Box>
  );
});

export const TrendWidget = memo(function TrendWidget({ widget, options, optionsByKey }: WidgetProps) {
  const [pickerOpen, setPickerOpen] = useState(false);
  const refs = useMemo(() => widgetChannels(widget), [widget]);
  const keys = useMemo(() => refs.map(refKey), [refs]);
  const tilesBox = useRef<HTMLDivElement | null>(null);
  const tilesInView = useInView(tilesBox);

  return (
    <WidgetCard
      header={
        <>
          <Typography variant="caption" color="text.secondary">
            Trend
          </Typography>
          <Box
            component="span"
            sx={{
              px: 1,
              py: 0.25,
              borderRadius: 999,
              bgcolor: 'success.light',
              color: 'success.dark',
              fontSize: 11,
              fontWeight: 700,
              textTransform: 'uppercase',
              letterSpacing: 0.6,
            }}
          >
            {refs.length} Channels
          </Box>
          <Box sx={{ flex: 1 }} />
          <Tooltip title="Select channels">
            <IconButton
              size="small"
              aria-label="Select channels"
              className={NO_DRAG_CLASS}
              onClick={() => setPickerOpen(true)}
            >
              <TuneIcon fontSize="small" />
            </IconButton>
          </Tooltip>
          <RemoveButton id={widget.id} />
        </>
      }
    >
      <TrendChart refs={refs} keys={keys} />
      <Box
        ref={tilesBox}
        sx={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 1, mt: 1 }}
      >
        {refs.map((r, i) => (
          <TrendTile key={keys[i]} channel={r} channelKey={keys[i]} option={optionsByKey.get(keys[i])} live={tilesInView} />
        ))}
      </Box>
      {pickerOpen && (
        <ChannelPicker
          open
          title="Select channels for trend"
          multiple
          channelOptions={options}
          initialSelection={keys}
          onClose={() => setPickerOpen(false)}
          onConfirm={(chosenKeys) => {
            const chosen = optionsForKeys(chosenKeys, options);
            if (chosen.length === 0) return;
            widgetStore.merge(widget.id, widgetChannelPatch(toRefs(chosen)));
            setPickerOpen(false);
          }}
        />
      )}
    </WidgetCard>
  );
});

function CenteredNote({ children }: { children: ReactNode }) {
  return (
    <Box sx={{ flex: 1, display: 'flex', alignItems: 'center', justifyContent: 'center', height: '100%' }}>
      <Typography color="text.secondary" variant="body2">
        {children}
      </Typography>
    </Box>
  );
}

const TrendTile = memo(function TrendTile({
  channel,
  channelKey,
  option,
  live,
}: {
  channel: ChannelRef;
  channelKey: string;
  option?: ChannelOption;
  live: boolean;
}) {
  const label = option ? channelLabel(channel.channel, option.name) : `Ch ${channel.channel}`;
  const unit = option?.unit ? ` ${option.unit}` : '';
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }} data-testid="trend-tile">
      <Box
        sx={{
          width: 10,
          height: 10,
          borderRadius: '50%',
          flex: '0 0 10px',
          bgcolor: channelColor(channel.sensorId, channel.channel),
        }}
      />
      <Typography variant="caption" color="text.secondary" noWrap sx={{ flex: 1, minWidth: 0 }}>
        S{channel.sensorId} / {channel.sensorHash} / {label} ·{' '}
        <StatsText channelKey={channelKey} fmt={option?.fmt} live={live} avg={false} />
      </Typography>
      {!option?.online && <OfflineChip />}
      <Typography variant="body2" sx={{ fontWeight: 700, fontVariantNumeric: 'tabular-nums' }} noWrap>
        <LatestText channelKey={channelKey} fmt={option?.fmt} unit={unit} live={live} />
      </Typography>
    </Box>
  );
});

export function optionMap(options: readonly ChannelOption[]): Map<string, ChannelOption> {
  return new Map(options.map((o) => [optionKey(o), o]));
}
