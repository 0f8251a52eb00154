// Pure rules of the recording chart page.
import type { TimesValues } from '../../api/records';
import type { ChannelOption } from '../../lib/channelOptions';
import { newItemId, nextFreeRow, type GridRect } from '../../lib/grid';
import { plainChartText } from '../../lib/chartAxes';
import { channelColor, channelKey, normaliseHash } from '../../lib/sensors';

/** The recording id of a route "/records/<digits>", or null. */
export function parseRecordId(route: string): number | null {
  const m = /^\/records\/(\d+)$/.exec(route);
  if (!m) return null;
  const id = Number(m[1]);
  return Number.isSafeInteger(id) && id > 0 ? id : null;
}

export interface ChartChannel {
  serial: number;
  hash: string;
  channel: number;
  label: string;
  unit: string;
}

export interface ChartTrace {
  type: 'scatter';
  mode: 'lines';
  x: Date[];
  y: number[];
  name: string;
  line: { width: number; color: string };
}

export interface ChartSpec {
  id: string;
  title: string;
  channels: ChartChannel[];
  layout: GridRect;
  loadingData: boolean;
  errorData: string;
  traces: ChartTrace[];
  /** The values of the whole recording, per channel (a zoomed read refines them inside its span). */
  overview?: TimesValues[];
  /** The recording's span when the values were read (zoom and pan stop there). */
  limits?: { from: Date; to: Date };
}

export function chartTitle(count: number): string {
  return count === 1 ? '1 channel' : `${count} channels`;
}

export function chartChannels(options: readonly ChannelOption[]): ChartChannel[] {
  return options.map((o) => ({
    serial: o.sensorId,
    hash: normaliseHash(o.sensorHash),
    channel: o.channel,
    label: o.label,
    unit: o.unit,
  }));
}

export function chartChannelKeys(chart: Pick<ChartSpec, 'channels'>): string[] {
  return chart.channels.map((c) => channelKey(c.serial, c.hash, c.channel));
}

/** A new chart: full width, below every existing chart. */
export function newChart(channels: ChartChannel[], existing: readonly ChartSpec[], now = Date.now(), random = Math.random()): ChartSpec {
  return {
    id: newItemId('chart', now, random),
    title: chartTitle(channels.length),
    channels,
    layout: { x: 0, y: nextFreeRow(existing), w: 12, h: 12 },
    loadingData: true,
    errorData: '',
    traces: [],
  };
}

export function traceFor(c: ChartChannel, tv: TimesValues | undefined): ChartTrace {
  return {
    type: 'scatter',
    mode: 'lines',
    x: tv?.time ?? [],
    y: tv?.value ?? [],
    name: plainChartText(c.label || `S${c.serial} - Ch ${c.channel}`),
    line: { width: 2, color: channelColor(c.serial, c.channel) },
  };
}
