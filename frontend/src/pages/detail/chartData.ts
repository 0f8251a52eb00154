// How the recording charts read their values. A long recording holds far more values than a chart has
// pixels, so the charts ask the back end for a reduced series (about two points per pixel, keeping each
// bucket's minimum and maximum), and read the visible span again when the user zooms or pans; the reduced
// call returns every value once the span is small enough.
//
// The values are read by recording: storage keeps values by sensor and time, and a span outside this
// recording would otherwise bring values of other recordings of the same sensor. Spans are clamped to
// the recording besides, which is also all a back end without the recording reads can be asked for.
import {
  GetRecordingValues,
  GetRecordingValuesReduced,
  GetValues,
  GetValuesReduced,
  isUnknownMethod,
} from '../../api/service';
import type { RecordingEntry, TimesValues } from '../../api/records';
import type { ChartChannel } from './detailModel';

/** Fewest and most points asked for per line, whatever the chart's width. */
export const MIN_POINTS = 200;
export const MAX_POINTS = 20000;

/** Quiet time after the last zoom or pan step before the visible span is read (a burst of wheel ticks). */
export const VIEW_READ_DELAY_MS = 250;

/** Points to ask for a chart `width` pixels wide: about two per pixel. */
export function pointsForWidth(width: number): number {
  if (!Number.isFinite(width) || width <= 0) return 2 * 1000;
  return Math.min(MAX_POINTS, Math.max(MIN_POINTS, Math.round(2 * width)));
}

export interface Span {
  from: Date | null;
  to: Date | null;
}

/** A recording's time span: its start to its end, or to `now` while it runs. */
export function recordingSpan(rec: Pick<RecordingEntry, 'start' | 'end'>, now: Date): { from: Date; to: Date } {
  const to = rec.end ?? now;
  return { from: rec.start, to: to.getTime() < rec.start.getTime() ? rec.start : to };
}

/** A span cut to the recording's; a span that misses it entirely gives the whole recording. */
export function clampSpan(span: Span, limits: { from: Date; to: Date }): { from: Date; to: Date } {
  const lo = limits.from.getTime();
  const hi = limits.to.getTime();
  const from = Math.max(lo, span.from?.getTime() ?? lo);
  const to = Math.min(hi, span.to?.getTime() ?? hi);
  if (!(from < to)) return { from: new Date(lo), to: new Date(hi) };
  return { from: new Date(from), to: new Date(to) };
}

/**
 * The values of a zoomed read inside `span`, with the overview's values before and after it, in time
 * order. Without an overview (none was read) the zoomed values alone.
 */
export function mergeSpan(overview: TimesValues | undefined, inside: TimesValues, span: { from: Date; to: Date }): TimesValues {
  if (!overview) return inside;
  const lo = span.from.getTime();
  const hi = span.to.getTime();
  const time: Date[] = [];
  const value: number[] = [];
  const n = Math.min(overview.time.length, overview.value.length);
  let i = 0;
  for (; i < n && overview.time[i].getTime() < lo; i++) {
    time.push(overview.time[i]);
    value.push(overview.value[i]);
  }
  for (let k = 0; k < inside.time.length && k < inside.value.length; k++) {
    time.push(inside.time[k]);
    value.push(inside.value[k]);
  }
  for (; i < n; i++) {
    if (overview.time[i].getTime() <= hi) continue;
    time.push(overview.time[i]);
    value.push(overview.value[i]);
  }
  return { time, value };
}

type Method = 'GetRecordingValuesReduced' | 'GetRecordingValues' | 'GetValuesReduced' | 'GetValues';
const FULL: ReadonlySet<Method> = new Set(['GetRecordingValues', 'GetValues']);

/**
 * Reads one channel's values of one recording: reduced and by recording where the back end can. A
 * method the back end answers it does not know is not asked again; the next one in this order is.
 */
export class ValuesReader {
  private missing = new Set<Method>();

  constructor(private recordingId: number) {}

  private get order(): Method[] {
    return (['GetRecordingValuesReduced', 'GetRecordingValues', 'GetValuesReduced', 'GetValues'] as Method[]).filter(
      (m) => !this.missing.has(m),
    );
  }

  /** Whether reads return all values anyway (so reading a zoomed span again gains nothing). */
  get alwaysFull(): boolean {
    const first = this.order[0];
    return first === undefined || FULL.has(first);
  }

  async read(c: ChartChannel, span: { from: Date; to: Date }, maxPoints: number): Promise<TimesValues> {
    const id = this.recordingId;
    const calls: Record<Method, () => Promise<TimesValues>> = {
      GetRecordingValuesReduced: () => GetRecordingValuesReduced(id, c.serial, c.hash, c.channel, span.from, span.to, maxPoints),
      GetRecordingValues: () => GetRecordingValues(id, c.serial, c.hash, c.channel, span.from, span.to),
      GetValuesReduced: () => GetValuesReduced(c.serial, c.hash, c.channel, span.from, span.to, maxPoints),
      GetValues: () => GetValues(c.serial, c.hash, c.channel, span.from, span.to, false, false),
    };
    let last: unknown = new Error('no method to read values');
    for (const m of this.order) {
      try {
        return await calls[m]();
      } catch (err) {
        if (!isUnknownMethod(err)) throw err;
        this.missing.add(m);
        last = err;
      }
    }
    throw last;
  }
}

/** What a chart's "relayout" news asks for: a visible time span, the whole recording, or nothing. */
export type ViewChange = { kind: 'span'; from: Date; to: Date } | { kind: 'all' } | null;

/**
 * The chart shows times as local wall-clock values; a range it reports is such a value: a text
 * "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" or a number of milliseconds whose UTC fields are the local fields.
 */
export function chartTimeToDate(v: unknown): Date | null {
  if (typeof v === 'number' && Number.isFinite(v)) {
    const u = new Date(v);
    return new Date(
      u.getUTCFullYear(),
      u.getUTCMonth(),
      u.getUTCDate(),
      u.getUTCHours(),
      u.getUTCMinutes(),
      u.getUTCSeconds(),
      u.getUTCMilliseconds(),
    );
  }
  if (typeof v !== 'string') return null;
  const m = /^(-?\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?$/.exec(v.trim());
  if (!m) return null;
  const ms = m[7] ? Math.round(Number(`0.${m[7]}`) * 1000) : 0;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0), ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** Reads a "relayout" update of the chart's x axis. */
export function viewFromRelayout(update: Record<string, unknown> | null | undefined): ViewChange {
  if (!update) return null;
  if (update['xaxis.autorange'] === true) return { kind: 'all' };
  let lo: unknown = update['xaxis.range[0]'];
  let hi: unknown = update['xaxis.range[1]'];
  const range = update['xaxis.range'];
  if (Array.isArray(range) && range.length === 2) [lo, hi] = range;
  if (lo === undefined || hi === undefined) return null;
  const a = chartTimeToDate(lo);
  const b = chartTimeToDate(hi);
  if (!a || !b) return null;
  return a.getTime() <= b.getTime() ? { kind: 'span', from: a, to: b } : { kind: 'span', from: b, to: a };
}

/** A point in time as the chart's axis takes it: the local wall-clock time (see chartTimeToDate). */
export function dateToChartTime(d: Date): string {
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return (
    `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`
  );
}
