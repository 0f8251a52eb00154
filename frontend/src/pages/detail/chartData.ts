// How the recording charts read their values. A long recording holds far more values than a chart has
// pixels, so the charts ask the back end for a reduced series (about two points per pixel, keeping each
// bucket's minimum and maximum), and read the visible span again when the user zooms or pans; the reduced
// call returns every value once the span is small enough. Back ends without the reduced call get the
// plain full read.
import { GetValues, GetValuesReduced, isUnknownMethod } from '../../api/service';
import type { TimesValues } from '../../api/records';
import type { ChartChannel } from './detailModel';

/** Fewest and most points asked for per line, whatever the chart's width. */
export const MIN_POINTS = 200;
export const MAX_POINTS = 20000;

/** Points to ask for a chart `width` pixels wide: about two per pixel. */
export function pointsForWidth(width: number): number {
  if (!Number.isFinite(width) || width <= 0) return 2 * 1000;
  return Math.min(MAX_POINTS, Math.max(MIN_POINTS, Math.round(2 * width)));
}

export interface Span {
  from: Date | null;
  to: Date | null;
}

/**
 * Reads one channel's values, reduced where the back end can. Once the back end has answered that it
 * does not know the reduced call, every later read goes straight to the full one.
 */
export class ValuesReader {
  private reducedMissing = false;

  /** Whether reads return all values anyway (so reading a zoomed span again gains nothing). */
  get alwaysFull(): boolean {
    return this.reducedMissing;
  }

  async read(c: ChartChannel, span: Span, maxPoints: number): Promise<TimesValues> {
    if (!this.reducedMissing) {
      try {
        return await GetValuesReduced(c.serial, c.hash, c.channel, span.from, span.to, maxPoints);
      } catch (err) {
        if (!isUnknownMethod(err)) throw err;
        this.reducedMissing = true;
      }
    }
    return GetValues(c.serial, c.hash, c.channel, span.from, span.to, false, false);
  }
}

/**
 * Hands out one ticket per request of a chart; only the answer to the chart's latest request is taken,
 * so a slow answer to an older zoom (or to channels since replaced) never overwrites a newer one.
 */
export class LatestRequests {
  private seq = new Map<string, number>();

  begin(id: string): number {
    const n = (this.seq.get(id) ?? 0) + 1;
    this.seq.set(id, n);
    return n;
  }

  isLatest(id: string, ticket: number): boolean {
    return this.seq.get(id) === ticket;
  }

  forget(id: string): void {
    this.seq.delete(id);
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
