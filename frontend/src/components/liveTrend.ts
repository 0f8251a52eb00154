// The pure parts of the live trend chart: the table it draws, its time labels and its zoom steps.

/** One line of a live trend: its readings in time order. */
export interface TrendLine {
  name: string;
  color: string;
  x: readonly Date[];
  y: readonly number[];
}

/**
 * The lines as one table: the first column the times (ms) of every line's readings, ascending and
 * without repeats, then one column per line with its value at that time or null where that line has
 * no reading then. Sensors read at their own moments, so lines of different sensors share few times;
 * the chart draws each line across the gaps of the others. A value that is not a finite number is a
 * gap in its line.
 */
export function trendTable(lines: readonly TrendLine[]): [number[], ...(number | null)[][]] {
  const times = new Set<number>();
  for (const l of lines) for (const d of l.x) times.add(d.getTime());
  const xs = [...times].filter(Number.isFinite).sort((a, b) => a - b);
  const row = new Map<number, number>();
  xs.forEach((t, i) => row.set(t, i));
  const columns = lines.map((l) => {
    const col: (number | null)[] = new Array(xs.length).fill(null);
    const n = Math.min(l.x.length, l.y.length);
    for (let i = 0; i < n; i++) {
      const at = row.get(l.x[i].getTime());
      const v = l.y[i];
      if (at !== undefined) col[at] = Number.isFinite(v) ? v : null;
    }
    return col;
  });
  return [xs, ...columns];
}

/**
 * The value a line shows at row `idx` of the table: its own value there, or else its latest value
 * before it (within `lookBack` rows), since the other lines' readings fall between its own.
 */
export function valueAt(column: ArrayLike<number | null | undefined>, idx: number, lookBack = 64): number | null {
  for (let i = idx; i >= 0 && i > idx - lookBack; i--) {
    const v = column[i];
    if (v !== null && v !== undefined) return v;
  }
  return null;
}

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const two = (n: number) => String(n).padStart(2, '0');

/**
 * A time tick label (local time) for ticks `incr` ms apart: seconds get as many decimals as the
 * spacing needs (ticks 100 ms apart would otherwise be labelled alike), and from 3 h apart the day
 * is named, since such a span can cross midnight. The same stops as the recording charts' time axis.
 */
export function timeTickLabel(ms: number, incr: number): string {
  const d = new Date(ms);
  const hms = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const day = `${two(d.getDate())} ${MONTHS[d.getMonth()]}`;
  if (incr < 10) return `${hms}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  if (incr < 100) return `${hms}.${String(Math.floor(d.getMilliseconds() / 10)).padStart(2, '0')}`;
  if (incr < SECOND) return `${hms}.${Math.floor(d.getMilliseconds() / 100)}`;
  if (incr < 3 * HOUR) return hms;
  if (incr < DAY) return `${day} ${two(d.getHours())}:${two(d.getMinutes())}`;
  return day;
}

/** The time under the cursor as the chart's readout shows it: to the millisecond. */
export function readoutTime(ms: number): string {
  return timeTickLabel(ms, 1);
}

/** Narrowest span a zoom may reach, in ms: below this a live chart has nothing left to show. */
export const MIN_ZOOM_SPAN = 10;

/**
 * The x range after one wheel step at `at`: `factor` < 1 zooms in, > 1 out, and the time under the
 * cursor stays where it is. The span never falls under MIN_ZOOM_SPAN.
 */
export function zoomRange(min: number, max: number, at: number, factor: number): { min: number; max: number } {
  const span = max - min;
  if (!(span > 0) || !Number.isFinite(at) || !(factor > 0)) return { min, max };
  const next = Math.max(span * factor, MIN_ZOOM_SPAN);
  const left = (at - min) / span;
  const lo = at - left * next;
  return { min: lo, max: lo + next };
}
