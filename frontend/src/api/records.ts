// Records of the bridge as the pages use them, and their conversion from the JSON the service answers.
// Every conversion tolerates missing keys and nulls: the pages must never crash on a partial record.

export interface DeviceChannel {
  nb: number;
  name: string;
  unit: string;
  fmt?: string;
}

export interface DeviceProperties {
  serial: number;
  hash: string;
  name: string;
  sw_vers: string;
  /** keyed by channel number (from 1) */
  channels: Record<number, DeviceChannel>;
}

export interface SensorDevice {
  serial: number;
  hash: string;
  online: boolean;
  address: string;
  properties: DeviceProperties | null;
}

export interface RecordingEntry {
  id: number;
  name: string;
  start: Date;
  end?: Date;
  properties: Record<string, unknown>;
}

export interface RecordingSensor {
  name: string;
  serial: number;
  hash: string;
  number_of_samples: number;
}

export interface RecordingState {
  active: boolean;
  recording: RecordingEntry | null;
}

export interface TimesValues {
  time: Date[];
  value: number[];
}

export interface MeasurementValue {
  value: number;
  time: Date;
}

export interface SensorMeasurement {
  serial: number;
  hash: string;
  /** null when the event carried no values object */
  values: Record<number, MeasurementValue[]> | null;
}

export interface DeviceLifecycleEvent {
  type: string;
  serial: number;
  hash: string;
  properties: DeviceProperties | null;
  online: boolean;
  address: string;
}

export interface CSVExportChannel {
  sensorId: number;
  sensorHash: string;
  channel: number;
  name: string;
  unit: string;
}

/** The zero time of the back end (year 1), used where a record has no start. */
export const ZERO_DATE_MS = Date.parse('0001-01-01T00:00:00Z');

type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function num(v: unknown, def = 0): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    if (Number.isFinite(n)) return n;
  }
  return def;
}

function str(v: unknown, def = ''): string {
  return typeof v === 'string' ? v : def;
}

export function toDate(v: unknown): Date {
  if (v instanceof Date) return v;
  if (typeof v === 'string' || typeof v === 'number') return new Date(v);
  return new Date(NaN);
}

/** A time at or before the year-1 zero time means "not set". */
function isZeroTime(d: Date): boolean {
  return !Number.isNaN(d.getTime()) && d.getTime() <= ZERO_DATE_MS;
}

export function toList(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export function toDeviceChannel(v: unknown, key?: string | number): DeviceChannel {
  const o = isObject(v) ? v : {};
  const ch: DeviceChannel = {
    nb: num(o.nb, num(key, 0)),
    name: str(o.name),
    unit: str(o.unit),
  };
  if (typeof o.fmt === 'string') ch.fmt = o.fmt;
  return ch;
}

export function toDeviceProperties(v: unknown): DeviceProperties | null {
  if (!isObject(v)) return null;
  const channels: Record<number, DeviceChannel> = {};
  if (isObject(v.channels)) {
    for (const [k, c] of Object.entries(v.channels)) {
      const ch = toDeviceChannel(c, k);
      const key = Number(k);
      channels[Number.isFinite(key) ? key : ch.nb] = ch;
    }
  }
  return {
    serial: num(v.serial),
    hash: str(v.hash),
    name: str(v.name),
    sw_vers: str(v.sw_vers),
    channels,
  };
}

export function toSensorDevice(v: unknown): SensorDevice {
  const o = isObject(v) ? v : {};
  return {
    serial: num(o.serial),
    hash: str(o.hash),
    online: o.online === true,
    address: str(o.address),
    properties: toDeviceProperties(o.properties),
  };
}

export function toRecordingEntry(v: unknown): RecordingEntry {
  const o = isObject(v) ? v : {};
  const entry: RecordingEntry = {
    id: num(o.id),
    name: str(o.name),
    start: o.start === undefined || o.start === null ? new Date(ZERO_DATE_MS) : toDate(o.start),
    properties: isObject(o.properties) ? o.properties : {},
  };
  if (o.end !== undefined && o.end !== null) {
    const end = toDate(o.end);
    // A running recording has no end; a zero time written by the host means the same.
    if (!isZeroTime(end)) entry.end = end;
  }
  return entry;
}

export function toRecordingEntryOrNull(v: unknown): RecordingEntry | null {
  return isObject(v) ? toRecordingEntry(v) : null;
}

export function toRecordingSensor(v: unknown): RecordingSensor {
  const o = isObject(v) ? v : {};
  return {
    name: str(o.name),
    serial: num(o.serial),
    hash: str(o.hash),
    number_of_samples: num(o.number_of_samples),
  };
}

export function toRecordingState(v: unknown): RecordingState {
  const o = isObject(v) ? v : {};
  return { active: o.active === true, recording: toRecordingEntryOrNull(o.recording) };
}

/** A value the host could not write as a JSON number (NaN, infinities) arrives as null or text. */
function toValue(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string') {
    if (v === '+Inf' || v === 'Inf') return Infinity;
    if (v === '-Inf') return -Infinity;
    const n = Number(v);
    return Number.isNaN(n) ? NaN : n;
  }
  return NaN;
}

export function toTimesValues(v: unknown): TimesValues {
  const o = isObject(v) ? v : {};
  return { time: toList(o.time).map(toDate), value: toList(o.value).map(toValue) };
}

export function toMeasurementValue(v: unknown): MeasurementValue {
  const o = isObject(v) ? v : {};
  return { value: toValue(o.value), time: toDate(o.time) };
}

export function toSensorMeasurement(v: unknown): SensorMeasurement {
  const o = isObject(v) ? v : {};
  const values: Record<number, MeasurementValue[]> = {};
  if (isObject(o.values)) {
    for (const [k, list] of Object.entries(o.values)) {
      if (!Array.isArray(list)) continue;
      values[Number(k)] = list.map(toMeasurementValue);
    }
  }
  return {
    serial: num(o.serial ?? o.Serial, NaN),
    hash: str(o.hash ?? o.Hash),
    values: isObject(o.values) ? values : null,
  };
}

export function toDeviceLifecycleEvent(v: unknown): DeviceLifecycleEvent {
  const o = isObject(v) ? v : {};
  return {
    type: str(o.type),
    serial: num(o.serial, NaN),
    hash: str(o.hash),
    properties: toDeviceProperties(o.properties),
    online: o.online === true,
    address: str(o.address),
  };
}
