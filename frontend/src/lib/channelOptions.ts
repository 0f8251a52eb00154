// Channel options: one selectable channel of a sensor, as the channel picker shows it.
import type { RecordingSensor, SensorDevice } from '../api/records';
import { channelKey, channelsOfDevice, normaliseHash, sensorKey } from './sensors';

export interface ChannelOption {
  sensorId: number;
  sensorHash: string;
  channel: number;
  online: boolean;
  name: string;
  sensorName: string;
  unit: string;
  label: string;
  fmt?: string;
  deviceKey?: string;
}

export function optionKey(o: Pick<ChannelOption, 'sensorId' | 'sensorHash' | 'channel'>): string {
  return channelKey(o.sensorId, o.sensorHash, o.channel);
}

/** Maps chosen keys back to options; keys without an option are dropped. */
export function optionsForKeys(keys: readonly string[], options: readonly ChannelOption[]): ChannelOption[] {
  const byKey = new Map(options.map((o) => [optionKey(o), o]));
  const out: ChannelOption[] = [];
  for (const k of keys) {
    const o = byKey.get(k);
    if (o) out.push(o);
  }
  return out;
}

/** How many channels a sensor is offered with when its device description is gone. */
export const FALLBACK_CHANNELS = 8;

/**
 * The channel options of a recording's sensors: each sensor's device channels, or channels 1 to 8 when
 * the device is no longer listed (or lists no channel). A sensor without a device counts as online.
 */
export function recordingChannelOptions(
  sensors: readonly RecordingSensor[],
  devices: readonly SensorDevice[],
): ChannelOption[] {
  const byKey = new Map(devices.map((d) => [sensorKey(d.serial, d.hash), d]));
  const out: ChannelOption[] = [];
  for (const s of sensors) {
    const hash = normaliseHash(s.hash);
    const device = byKey.get(sensorKey(s.serial, hash));
    const sensorName = s.name || `Sensor ${s.serial}`;
    let channels = channelsOfDevice(device);
    if (channels.length === 0) {
      channels = Array.from({ length: FALLBACK_CHANNELS }, (_, i) => ({ nb: i + 1, name: `Channel ${i + 1}`, unit: '' }));
    }
    for (const ch of channels) {
      out.push({
        sensorId: s.serial,
        sensorHash: hash,
        channel: ch.nb,
        online: device ? device.online : true,
        name: ch.name,
        sensorName,
        unit: ch.unit,
        label: `Ch ${ch.nb}: ${ch.name}`,
      });
    }
  }
  return out;
}
