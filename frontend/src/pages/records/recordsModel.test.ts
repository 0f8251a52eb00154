import { describe, expect, it } from 'vitest';
import { recordingChannelOptions } from '../../lib/channelOptions';
import type { SensorDevice } from '../../api/records';
import { exportChannels, formatDuration, recordingDescription, recordingName, sensorDetails, suggestedFileName } from './recordsModel';

const at = (s: number) => new Date(Date.UTC(2026, 0, 1) + s * 1000);

describe('records page rules', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [59.9, '59s'],
    [61, '1m 1s'],
    [3600, '1h 0m 0s'],
    [3661, '1h 1m 1s'],
    [-5, '0s'],
  ])('a duration of %s s shows as %s', (secs, want) => {
    expect(formatDuration(at(0), at(secs))).toBe(want);
  });

  it('shows "-" for an invalid date', () => {
    expect(formatDuration(at(0), new Date(NaN))).toBe('-');
    expect(formatDuration(undefined, at(0))).toBe('-');
  });

  it.each([
    [{ id: 7, name: '' }, 'recording-7.csv'],
    [{ id: 7, name: 'Cold room' }, 'Cold room.csv'],
    [{ id: 7, name: 'a : b / c ? d' }, 'a b c d.csv'],
    [{ id: 7, name: 'x*"<>|y' }, 'x y.csv'],
    [{ id: 7, name: 'back\\slash' }, 'back slash.csv'],
    [{ id: 7, name: '  many   blanks\there ' }, 'many blanks here.csv'],
    [{ id: 7, name: ' ?? ' }, 'recording.csv'],
  ])('suggests a file name for %j', (rec, want) => {
    expect(suggestedFileName(rec)).toBe(want);
  });

  it('names recordings and descriptions', () => {
    expect(recordingName({ id: 4, name: '' })).toBe('Recording 4');
    expect(recordingName({ id: 4, name: 'Run' })).toBe('Run');
    const base = { id: 1, name: '', start: at(0) };
    expect(recordingDescription({ ...base, properties: { description: 'notes' } })).toBe('notes');
    expect(recordingDescription({ ...base, properties: { description: 5 } })).toBe('No description');
    expect(recordingDescription({ ...base, properties: {} })).toBe('No description');
  });
});

const device = (over: Partial<SensorDevice>): SensorDevice => ({
  serial: 5,
  hash: 'H',
  online: false,
  address: '',
  properties: { serial: 5, hash: 'H', name: 'Kv2', sw_vers: '', channels: { 2: { nb: 2, name: 'Hum', unit: '%' } } },
  ...over,
});

describe('recording channel options', () => {
  it("takes the device's channels and online flag", () => {
    const opts = recordingChannelOptions([{ name: 'Kv2', serial: 5, hash: ' H ', number_of_samples: 3 }], [device({})]);
    expect(opts).toEqual([
      { sensorId: 5, sensorHash: 'H', channel: 2, online: false, name: 'Hum', sensorName: 'Kv2', unit: '%', label: 'Ch 2: Hum' },
    ]);
  });

  it('offers channels 1 to 8 for a sensor whose device is gone, counted online', () => {
    const opts = recordingChannelOptions([{ name: '', serial: 9, hash: '', number_of_samples: 0 }], [device({})]);
    expect(opts.map((o) => o.channel)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(opts[0]).toMatchObject({ sensorHash: '00000000', online: true, name: 'Channel 1', label: 'Ch 1: Channel 1', sensorName: 'Sensor 9', unit: '' });
  });

  it('builds export arguments and sensor details', () => {
    const opts = recordingChannelOptions([{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 3 }], [device({})]);
    expect(exportChannels(opts)).toEqual([{ sensorId: 5, sensorHash: 'H', channel: 2, name: 'Hum', unit: '%' }]);
    const details = sensorDetails(
      [{ name: 'Kv2', serial: 5, hash: 'H', number_of_samples: 3 }, { name: '', serial: 6, hash: 'Z', number_of_samples: 1 }],
      [device({})],
    );
    expect(details[0].channels).toHaveLength(1);
    expect(details[1].channels).toEqual([]);
  });
});
