// Wrappers of the service methods the pages use. Each returns a promise of the converted result; a failed
// call rejects with the service's error text. The wrappers catch nothing: every page does.
import { callBridge, listenBridge } from '../bridge';
import {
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
): Promise<void> {
  await callBridge('ExportRecordingCSV', [id, channels, separator, path]);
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

export interface EventPayloads {
  'sensor-measurement': SensorMeasurement;
  'sensor-device-added': DeviceLifecycleEvent;
  'sensor-device-removed': DeviceLifecycleEvent;
  'recordings-changed': undefined;
}

export type EventName = keyof EventPayloads;

const converters: { [K in EventName]: (v: unknown) => EventPayloads[K] } = {
  'sensor-measurement': toSensorMeasurement,
  'sensor-device-added': toDeviceLifecycleEvent,
  'sensor-device-removed': toDeviceLifecycleEvent,
  'recordings-changed': () => undefined,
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
