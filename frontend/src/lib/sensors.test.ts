import { describe, expect, it } from 'vitest';
import {
  channelColor,
  channelKey,
  channelLabel,
  channelsOfDevice,
  formatValue,
  normaliseHash,
  sensorKey,
  shortChannelLabel,
  stripChannelPrefix,
} from './sensors';
import { FrameCoalescer } from './frame';

describe('identity keys', () => {
  it.each([
    ['  ABCDEFG  ', 'ABCDEFG'],
    ['ABCDEFG', 'ABCDEFG'],
    ['', '00000000'],
    ['   ', '00000000'],
    [undefined, '00000000'],
    [null, '00000000'],
  ])('normaliseHash(%j) = %s', (input, want) => {
    expect(normaliseHash(input)).toBe(want);
  });

  it('builds sensor and channel keys from the normalised hash', () => {
    expect(sensorKey(1234, ' ABCDEFG ')).toBe('1234:ABCDEFG');
    expect(sensorKey(5, '')).toBe('5:00000000');
    expect(channelKey(1234, 'ABCDEFG', 3)).toBe('1234:ABCDEFG:3');
    expect(channelKey(5, '  ', 1)).toBe('5:00000000:1');
  });
});

describe('channel labels', () => {
  it.each([
    ['Ch 3: Temperature', 'Temperature'],
    ['channel 12 Humidity', 'Humidity'],
    ['CH 1:CO2', 'CO2'],
    ['  Temperature  ', 'Temperature'],
    ['Chlorine 5', 'Chlorine 5'],
    ['Ch3 Temperature', 'Ch3 Temperature'],
    ['', ''],
    [42, ''],
    [null, ''],
  ])('stripChannelPrefix(%j) = %j', (input, want) => {
    expect(stripChannelPrefix(input)).toBe(want);
  });

  it.each([
    [3, 'Ch 3'],
    [{ nb: 2 }, 'Ch 2'],
    [{ channel: 7 }, 'Ch 7'],
    [0, 'Ch'],
    [-1, 'Ch'],
    [NaN, 'Ch'],
    [undefined, 'Ch'],
  ])('shortChannelLabel(%j) = %s', (input, want) => {
    expect(shortChannelLabel(input as never)).toBe(want);
  });

  it.each([
    [3, 'Ch 3: Temperature', 'Ch 3: Temperature'],
    [3, 'Temperature', 'Ch 3: Temperature'],
    [3, '', 'Ch 3'],
    [3, undefined, 'Ch 3'],
    [{ nb: 4 }, 'Channel 4', 'Ch 4'],
    [0, 'Humidity', 'Humidity'],
    [0, '', 'Ch'],
  ])('channelLabel(%j, %j) = %s', (ch, name, want) => {
    expect(channelLabel(ch as never, name)).toBe(want);
  });
});

describe('formatValue', () => {
  it.each([
    [21.456, '%.1f', '21.5'],
    [5, '%+.2f', '+5.00'],
    [-0.04, '%+.1f', '-0.0'],
    [-3.7, '%d', '-3'],
    [3.9, '%i', '3'],
    [7, '%05.1f', '007.0'],
    [2.5, 'no percent', '2.50'],
    [2.5, undefined, '2.50'],
    [2.5, 42, '2.50'],
    [2.5, '%s', '2.50'],
    [NaN, '%.1f', '--'],
    [Infinity, '%.1f', '--'],
    ['12', '%.1f', '--'],
    [undefined, '%.1f', '--'],
    [21.5, '%f', '21.5'],
    [0.1, '%f', '0.1'],
    [21.46, 'T=%.1f °C', 'T=21.5 °C'],
    [4, '%5d', '    4'],
    [4, '%-5d', '    4'],
    [-3, '%05d', '-0003'],
    [3, '%+05d', '+0003'],
    [0, '%+d', '+0'],
    [-2, '%+d', '-2'],
  ])('formatValue(%j, %j) = %j', (v, fmt, want) => {
    expect(formatValue(v, fmt)).toBe(want);
  });

  it('bounds what a device format can ask for', () => {
    expect(() => formatValue(1, '%.500f')).not.toThrow();
    expect(formatValue(1, '%.500f')).toBe((1).toFixed(20));
    expect(formatValue(1, '%999999999d').length).toBe(64);
  });
});

describe('channelColor', () => {
  it.each([
    [1, 1, '#8b5cf6'],
    [0, 0, '#0ea5e9'],
    [1, 0, '#ef4444'],
    ['x', 'y', '#0ea5e9'],
    [-1, 0, '#ef4444'],
    [4294967295, 8, '#14b8a6'],
  ])('channelColor(%j, %j) = %s', (serial, channel, want) => {
    expect(channelColor(serial, channel)).toBe(want);
  });

  it('gives one of the palette colours for any input', () => {
    for (const [s, c] of [[1.5, 2], [Infinity, 1], [null, undefined]]) {
      expect(channelColor(s, c)).toMatch(/^#[0-9a-f]{6}$/);
    }
  });
});

describe('channelsOfDevice', () => {
  it('reads, defaults, filters and sorts the channels map', () => {
    const device = {
      properties: {
        channels: {
          '3': { nb: 3, name: 'Pressure', unit: 'hPa', fmt: '%.1f' },
          '1': { name: '', unit: '°C' },
          '0': { nb: 0, name: 'bad' },
          x: { name: 'not a number' },
          '2': { nb: 2, name: 'Humidity' },
        },
      },
    };
    expect(channelsOfDevice(device)).toEqual([
      { nb: 1, name: 'Channel 1', unit: '°C' },
      { nb: 2, name: 'Humidity', unit: '' },
      { nb: 3, name: 'Pressure', unit: 'hPa', fmt: '%.1f' },
    ]);
  });

  it.each([[undefined], [null], [{}], [{ properties: null }], [{ properties: { channels: [] } }]])(
    'gives no channel for %j',
    (device) => {
      expect(channelsOfDevice(device)).toEqual([]);
    },
  );
});

describe('FrameCoalescer', () => {
  it('runs only the latest request, once per frame, and nothing after cancel', () => {
    const queued = new Map<number, () => void>();
    let next = 1;
    const f = new FrameCoalescer({
      request: (cb) => {
        queued.set(next, cb);
        return next++;
      },
      cancel: (h) => queued.delete(h),
    });
    const ran: string[] = [];
    f.request(() => ran.push('a'));
    f.request(() => ran.push('b'));
    expect(queued.size).toBe(1);
    [...queued.values()].forEach((cb) => cb());
    expect(ran).toEqual(['b']);
    expect(f.pending).toBe(false);
    f.request(() => ran.push('c'));
    f.cancel();
    expect(queued.size).toBe(1); // only the already-run entry's leftover
    expect(ran).toEqual(['b']);
  });
});
