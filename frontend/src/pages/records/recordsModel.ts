// Pure rules of the records page: names, durations, file names and export arguments.
import type { CSVExportChannel, DeviceChannel, RecordingEntry, RecordingSensor, SensorDevice } from '../../api/records';
import type { ChannelOption } from '../../lib/channelOptions';
import { channelsOfDevice, normaliseHash, sensorKey } from '../../lib/sensors';

export function recordingName(r: Pick<RecordingEntry, 'id' | 'name'>): string {
  return r.name ? r.name : `Recording ${r.id}`;
}

function validDate(d: Date | undefined | null): d is Date {
  return d instanceof Date && !Number.isNaN(d.getTime());
}

/** "1h 1m 1s", "1m 1s", "59s"; "-" when a date is invalid. */
export function formatDuration(start: Date | undefined | null, end: Date | undefined | null): string {
  if (!validDate(start) || !validDate(end)) return '-';
  const total = Math.max(0, Math.floor((end.getTime() - start.getTime()) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** The file name offered for an export: the recording's name made safe for a file system. */
export function suggestedFileName(r: Pick<RecordingEntry, 'id' | 'name'>): string {
  const base = r.name ? r.name : `recording-${r.id}`;
  const cleaned = base
    .trim()
    .replace(/[/:*?"<>|\\]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  return cleaned ? `${cleaned}.csv` : 'recording.csv';
}

export function recordingDescription(r: RecordingEntry): string {
  const d = r.properties?.description;
  return typeof d === 'string' && d !== '' ? d : 'No description';
}

export interface SensorDetail extends RecordingSensor {
  channels: DeviceChannel[];
}

/** Each recording sensor with the channel descriptions of its device (none when the device is gone). */
export function sensorDetails(sensors: readonly RecordingSensor[], devices: readonly SensorDevice[]): SensorDetail[] {
  const byKey = new Map(devices.map((d) => [sensorKey(d.serial, d.hash), d]));
  return sensors.map((s) => ({ ...s, channels: channelsOfDevice(byKey.get(sensorKey(s.serial, s.hash))) }));
}

/** The export arguments of the chosen options. */
export function exportChannels(options: readonly ChannelOption[]): CSVExportChannel[] {
  return options.map((o) => ({
    sensorId: o.sensorId,
    sensorHash: normaliseHash(o.sensorHash),
    channel: o.channel,
    name: o.name,
    unit: o.unit,
  }));
}

export const CSV_FILTER = { displayName: 'CSV Files', pattern: '*.csv' };
