// Identity keys, channel labels, value formatting and channel colours shared by every page.
// All functions here are pure.
import { isObject, type DeviceChannel } from '../api/records';

export const NO_HASH = '00000000';

export function normaliseHash(hash: unknown): string {
  const s = typeof hash === 'string' ? hash.trim() : hash === null || hash === undefined ? '' : String(hash).trim();
  return s === '' ? NO_HASH : s;
}

export function sensorKey(serial: number | string, hash: unknown): string {
  return `${serial}:${normaliseHash(hash)}`;
}

export function channelKey(serial: number | string, hash: unknown, channel: number | string): string {
  return `${serial}:${normaliseHash(hash)}:${channel}`;
}

const CHANNEL_PREFIX = /^(?:channel|ch)\s+\d+\b:?/i;

/** The name without a leading "Channel 3" / "Ch 3:" (case-insensitive), trimmed. */
export function stripChannelPrefix(name: unknown): string {
  if (typeof name !== 'string') return '';
  return name.trim().replace(CHANNEL_PREFIX, '').trim();
}

type ChannelRef = number | string | { nb?: unknown; channel?: unknown } | null | undefined;

function channelNumber(ch: ChannelRef): number {
  if (typeof ch === 'number') return ch;
  if (typeof ch === 'string') return ch.trim() === '' ? NaN : Number(ch);
  if (isObject(ch)) {
    const v = ch.nb ?? ch.channel;
    if (typeof v === 'number') return v;
    if (typeof v === 'string' && v.trim() !== '') return Number(v);
  }
  return NaN;
}

function isPositive(n: number): boolean {
  return Number.isFinite(n) && n > 0;
}

export function shortChannelLabel(ch: ChannelRef): string {
  const n = channelNumber(ch);
  return isPositive(n) ? `Ch ${n}` : 'Ch';
}

export function channelLabel(ch: ChannelRef, name?: unknown): string {
  const n = channelNumber(ch);
  const stripped = stripChannelPrefix(name);
  if (!isPositive(n)) return stripped || 'Ch';
  return stripped ? `Ch ${n}: ${stripped}` : `Ch ${n}`;
}

/** The channel descriptions of a device (anything with `properties.channels`), sorted by number. */
export function channelsOfDevice(device: unknown): DeviceChannel[] {
  const props = isObject(device) ? device.properties : undefined;
  const channels = isObject(props) ? props.channels : undefined;
  if (!isObject(channels)) return [];
  const out: DeviceChannel[] = [];
  for (const [key, raw] of Object.entries(channels)) {
    const c = isObject(raw) ? raw : {};
    const nb = Number(c.nb ?? key);
    if (!isPositive(nb)) continue;
    const name = typeof c.name === 'string' && c.name !== '' ? c.name : `Channel ${nb}`;
    const ch: DeviceChannel = { nb, name, unit: typeof c.unit === 'string' ? c.unit : '' };
    if (typeof c.fmt === 'string') ch.fmt = c.fmt;
    out.push(ch);
  }
  return out.sort((a, b) => a.nb - b.nb);
}

const CONVERSION = /%([+\-0 ]*)(\d+)?(?:\.(\d+))?([fdi])/;
// Formats come from the sensors; bound what they can ask for so a bad one cannot throw or allocate wildly.
const MAX_WIDTH = 64;
const MAX_PRECISION = 20;

function twoDecimals(v: number): string {
  return v.toFixed(2);
}

/** Formats a reading with the sensor's printf-like format (first %f, %d or %i conversion). */
export function formatValue(value: unknown, fmt?: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '--';
  if (typeof fmt !== 'string' || !fmt.includes('%')) return twoDecimals(value);
  const m = CONVERSION.exec(fmt);
  if (!m) return twoDecimals(value);
  const [whole, flags, widthText, precText, conv] = m;
  let text: string;
  if (conv === 'd' || conv === 'i') {
    text = String(Math.trunc(value));
  } else if (precText !== undefined) {
    text = value.toFixed(Math.min(Number(precText), MAX_PRECISION));
  } else {
    text = String(value);
  }
  // The sign comes from the text, not its value: -0.04 with one decimal is "-0.0", which must not
  // become "+-0.0".
  if (flags.includes('+') && !text.startsWith('-')) text = `+${text}`;
  const width = widthText === undefined ? 0 : Math.min(Number(widthText), MAX_WIDTH);
  if (width > text.length) {
    if (flags.includes('0')) {
      // Zeros go after the sign: -3 in %05d is -0003, not 000-3.
      const sign = text[0] === '-' || text[0] === '+' ? text[0] : '';
      text = sign + text.slice(sign.length).padStart(width - sign.length, '0');
    } else {
      text = text.padStart(width, ' ');
    }
  }
  return fmt.slice(0, m.index) + text + fmt.slice(m.index + whole.length);
}

export const SERIES_PALETTE = [
  '#0ea5e9',
  '#f97316',
  '#22c55e',
  '#ef4444',
  '#8b5cf6',
  '#14b8a6',
  '#eab308',
  '#ec4899',
] as const;

function numOrZero(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
}

/** The same channel of the same sensor has the same colour on every page. */
export function channelColor(serial: unknown, channel: unknown): string {
  const idx = Math.trunc(Math.abs((numOrZero(serial) * 131 + numOrZero(channel) * 17) % 8));
  return SERIES_PALETTE[Number.isFinite(idx) ? idx : 0] ?? SERIES_PALETTE[0];
}

/** Date and time in the user's locale: numeric year, two-digit month, day, hour, minute, second. */
export function formatDateTime(d: Date | null | undefined): string {
  if (!(d instanceof Date) || Number.isNaN(d.getTime())) return '-';
  return d.toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}
