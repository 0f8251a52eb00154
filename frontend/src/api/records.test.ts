import { describe, expect, it } from 'vitest';
import {
  toDeviceLifecycleEvent,
  toRecordingEntry,
  toRecordingEntryOrNull,
  toRecordingSensor,
  toRecordingState,
  toSensorDevice,
  toSensorMeasurement,
  toTimesValues,
  ZERO_DATE_MS,
} from './records';

describe('record conversions', () => {
  it('fills a recording entry with defaults', () => {
    const e = toRecordingEntry({});
    expect(e.id).toBe(0);
    expect(e.name).toBe('');
    expect(e.start.getTime()).toBe(ZERO_DATE_MS);
    expect(e.start.getUTCFullYear()).toBe(1);
    expect(e.end).toBeUndefined();
    expect(e.properties).toEqual({});
  });

  it('turns times into dates and a null properties into {}', () => {
    const e = toRecordingEntry({
      id: 7,
      name: 'Run',
      start: '2026-03-09T14:05:00.123+01:00',
      end: '2026-03-09T15:05:00+01:00',
      properties: null,
    });
    expect(e.start.toISOString()).toBe('2026-03-09T13:05:00.123Z');
    expect(e.end?.toISOString()).toBe('2026-03-09T14:05:00.000Z');
    expect(e.properties).toEqual({});
  });

  it('treats an end at the zero time as a running recording', () => {
    expect(toRecordingEntry({ id: 1, start: '2026-01-01T00:00:00Z', end: '0001-01-01T00:00:00Z' }).end).toBeUndefined();
  });

  it('gives null for a missing recording', () => {
    expect(toRecordingEntryOrNull(null)).toBeNull();
    expect(toRecordingState({}).recording).toBeNull();
    expect(toRecordingState({}).active).toBe(false);
    const s = toRecordingState({ active: true, recording: { id: 3, start: '2026-01-01T00:00:00Z' } });
    expect(s.active).toBe(true);
    expect(s.recording?.id).toBe(3);
  });

  it('fills sensors and devices with defaults', () => {
    expect(toRecordingSensor({})).toEqual({ name: '', serial: 0, hash: '', number_of_samples: 0 });
    expect(toSensorDevice({})).toEqual({ serial: 0, hash: '', online: false, address: '', properties: null });
    const d = toSensorDevice({
      serial: 5,
      hash: 'ABCDEFG',
      online: true,
      properties: { name: 'Kv2', channels: { '1': { nb: 1, name: 'T', unit: '°C', fmt: '%.1f' }, '2': {} } },
    });
    expect(d.properties?.channels[1]).toEqual({ nb: 1, name: 'T', unit: '°C', fmt: '%.1f' });
    expect(d.properties?.channels[2]).toEqual({ nb: 2, name: '', unit: '' });
  });

  it('converts times and values, tolerating null lists and non-numbers', () => {
    expect(toTimesValues({ time: null, value: null })).toEqual({ time: [], value: [] });
    const tv = toTimesValues({ time: ['2026-01-01T00:00:01Z'], value: [null] });
    expect(tv.time[0]).toBeInstanceOf(Date);
    expect(Number.isNaN(tv.value[0])).toBe(true);
  });

  it('converts measurement and device events', () => {
    const m = toSensorMeasurement({ serial: 9, hash: 'H', values: { '2': [{ value: 1.5, time: '2026-01-01T00:00:00Z' }], '3': null } });
    expect(m.values?.[2][0].time).toBeInstanceOf(Date);
    expect(m.values?.[3]).toBeUndefined();
    expect(toSensorMeasurement({ serial: 9 }).values).toBeNull();
    const ev = toDeviceLifecycleEvent({ type: 'removed', serial: 9, hash: 'H', online: false });
    expect(ev).toEqual({ type: 'removed', serial: 9, hash: 'H', properties: null, online: false, address: '' });
  });
});
