// Wrappers of the service methods the pages use. Each returns a promise of the converted result; a failed
// call rejects with the service's error text. The wrappers catch nothing: every page does.
import { callBridge, listenBridge } from '../bridge';
import {
  isObject,
  toDeviceLifecycleEvent,
  toList,
  toRecordingEntry,
  toRecordingEntryOrNull,
  toRecordingSensor,
  toRecordingState,
  toSensorDevice,
  toSensorMeasurement,
  toTimesValues,
  type CSVExportChannel,
  type DeviceLifecycleEvent,
  type RecordingEntry,
  type RecordingSensor,
  type RecordingState,
  type SensorDevice,
  type SensorMeasurement,
  type TimesValues,
} from './records';

function timeArg(t: Date | null | undefined): string | null {
  if (!t || Number.isNaN(t.getTime())) return null;
  return t.toISOString();
}

export async function AppVersion(): Promise<string> {
  const r = await callBridge('AppVersion');
  return typeof r === 'string' ? r : '';
}

export async function GetDevices(): Promise<SensorDevice[]> {
  return toList(await callBridge('GetDevices')).map(toSensorDevice);
}

export async function DeactivateDevice(serial: number, hash: string): Promise<void> {
  await callBridge('DeactivateDevice', [serial, hash]);
}

export async function GetRecordingState(): Promise<RecordingState> {
  return toRecordingState(await callBridge('GetRecordingState'));
}

export async function GetRecordings(): Promise<RecordingEntry[]> {
  return toList(await callBridge('GetRecordings')).map(toRecordingEntry);
}

export async function GetRecording(id: number): Promise<RecordingEntry | null> {
  return toRecordingEntryOrNull(await callBridge('GetRecording', [id]));
}

export async function GetRecordingSensors(id: number): Promise<RecordingSensor[]> {
  return toList(await callBridge('GetRecordingSensors', [id])).map(toRecordingSensor);
}

export async function GetValues(
  serial: number,
  hash: string,
  channel: number,
  from: Date | null,
  to: Date | null,
  shiftEnd: boolean,
  descending: boolean,
): Promise<TimesValues> {
  return toTimesValues(
    await callBridge('GetValues', [serial, hash, channel, timeArg(from), timeArg(to), shiftEnd, descending]),
  );
}

/**
 * A channel's values between from and to, reduced by the back end to about `maxPoints` points in a way
 * that keeps every bucket's minimum and maximum (all values when there are fewer). Back ends older than
 * this method answer an unknown-method error (see `isUnknownMethod`).
 */
export async function GetValuesReduced(
  serial: number,
  hash: string,
  channel: number,
  from: Date | null,
  to: Date | null,
  maxPoints: number,
): Promise<TimesValues> {
  return toTimesValues(
    await callBridge('GetValuesReduced', [serial, hash, channel, timeArg(from), timeArg(to), maxPoints]),
  );
}

/**
 * A channel's values stored under one recording (nothing of another recording of the same sensor),
 * between from and to; null bounds are the recording's start and its end (or now while it runs).
 */
export async function GetRecordingValues(
  recordingId: number,
  serial: number,
  hash: string,
  channel: number,
  from: Date | null,
  to: Date | null,
): Promise<TimesValues> {
  return toTimesValues(
    await callBridge('GetRecordingValues', [recordingId, serial, hash, channel, timeArg(from), timeArg(to)]),
  );
}

/** GetRecordingValues reduced as GetValuesReduced reduces. */
export async function GetRecordingValuesReduced(
  recordingId: number,
  serial: number,
  hash: string,
  channel: number,
  from: Date | null,
  to: Date | null,
  maxPoints: number,
): Promise<TimesValues> {
  return toTimesValues(
    await callBridge('GetRecordingValuesReduced', [
      recordingId,
      serial,
      hash,
      channel,
      timeArg(from),
      timeArg(to),
      maxPoints,
    ]),
  );
}

/**
 * The saved dashboard: its widgets as stored, and once after a start whose saved document could not
 * be read, `problem` telling so (the back end has then replaced it by an empty dashboard).
 */
export async function GetDashboard(): Promise<{ widgets: unknown[]; problem: string }> {
  const r = await callBridge('GetDashboard');
  const o = isObject(r) ? r : {};
  return { widgets: toList(o.widgets), problem: typeof o.problem === 'string' ? o.problem : '' };
}

/** Replaces the saved dashboard. */
export async function SaveDashboard(document: { version: number; widgets: unknown[] }): Promise<void> {
  await callBridge('SaveDashboard', [document]);
}

/** Whether a call failed because the back end does not know the method. */
export function isUnknownMethod(err: unknown): boolean {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return /^unknown method\b/i.test(text.trim());
}

export async function StartRecording(
  name: string,
  properties: Record<string, unknown>,
): Promise<RecordingEntry | null> {
  return toRecordingEntryOrNull(await callBridge('StartRecording', [name, properties]));
}

export async function StopRecording(): Promise<RecordingEntry | null> {
  return toRecordingEntryOrNull(await callBridge('StopRecording'));
}

export async function DeleteRecording(id: number): Promise<void> {
  await callBridge('DeleteRecording', [id]);
}

export async function ExportRecordingCSV(
  id: number,
  channels: CSVExportChannel[],
  separator: string,
  path: string,
  options?: Record<string, unknown>,
): Promise<void> {
  await callBridge('ExportRecordingCSV', options ? [id, channels, separator, path, options] : [id, channels, separator, path]);
}

export async function ShowRecordWindow(): Promise<void> {
  await callBridge('ShowRecordWindow');
}

export interface SaveFileFilter {
  displayName: string;
  pattern: string;
}

export interface SaveFileOptions {
  title: string;
  defaultFilename: string;
  canCreateDirectories: boolean;
  filters: SaveFileFilter[];
}

/** The shell's save-file dialog: the chosen path, or "" when the user cancelled. */
export async function SaveFileDialog(options: SaveFileOptions): Promise<string> {
  const r = await callBridge('SaveFileDialog', [options]);
  return typeof r === 'string' ? r : '';
}

/** A recording that stopped on its own because its values could not be stored. */
export interface RecordingStopped {
  id: number;
  /** A sentence for the user, e.g. "recording stopped: disk full". */
  reason: string;
}

function toRecordingStopped(v: unknown): RecordingStopped {
  const o = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  return {
    id: typeof o.id === 'number' ? o.id : 0,
    reason: typeof o.reason === 'string' && o.reason !== '' ? o.reason : 'recording stopped',
  };
}

export interface EventPayloads {
  'sensor-measurement': SensorMeasurement;
  'sensor-device-added': DeviceLifecycleEvent;
  'sensor-device-removed': DeviceLifecycleEvent;
  'recordings-changed': undefined;
  'recording-stopped': RecordingStopped;
}

export type EventName = keyof EventPayloads;

const converters: { [K in EventName]: (v: unknown) => EventPayloads[K] } = {
  'sensor-measurement': toSensorMeasurement,
  'sensor-device-added': toDeviceLifecycleEvent,
  'sensor-device-removed': toDeviceLifecycleEvent,
  'recordings-changed': () => undefined,
  'recording-stopped': toRecordingStopped,
};

/**
 * Registers a handler for a named back-end event and returns the function that removes it. The handler
 * is called once per payload item, already converted; an event without payload calls it once.
 */
export function subscribe<K extends EventName>(name: K, handler: (payload: EventPayloads[K]) => void): () => void {
  const convert = converters[name];
  return listenBridge(name, (items) => {
    if (items.length === 0) {
      handler(convert(undefined));
      return;
    }
    for (const item of items) handler(convert(item));
  });
}
