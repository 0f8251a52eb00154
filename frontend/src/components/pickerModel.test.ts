import { describe, expect, it } from 'vitest';
import type { ChannelOption } from '../lib/channelOptions';
import {
  groupCheckState,
  groupName,
  groupOptions,
  openingExpanded,
  openingSelection,
  toggleChannel,
  toggleGroup,
} from './pickerModel';

function opt(sensorId: number, channel: number, extra: Partial<ChannelOption> = {}): ChannelOption {
  return {
    sensorId,
    sensorHash: 'HASH' + sensorId,
    channel,
    online: true,
    name: `Channel ${channel}`,
    sensorName: `Sensor ${sensorId}`,
    unit: '',
    label: `Ch ${channel}: Channel ${channel}`,
    ...extra,
  };
}

describe('group names', () => {
  it.each([
    [{ sensorName: 'Kv2 Climate' }, 'Kv2 Climate'],
    [{ sensorName: '  ', label: 'Lab probe · Ch 1' }, 'Lab probe'],
    [{ sensorName: '', label: ' · Ch 1' }, '· Ch 1'],
    [{ sensorName: '', label: 'Lab probe - Ch 2' }, 'Lab probe'],
    [{ sensorName: '', label: 'Lab probe - channel 12' }, 'Lab probe'],
    [{ sensorName: '', label: 'Bench sensor' }, 'Bench sensor'],
    [{ sensorName: '', label: 'Ch 1: Temperature' }, 'Sensor 7'],
    [{ sensorName: '', label: 'Channel 1' }, 'Sensor 7'],
    [{ sensorName: '', label: '' }, 'Sensor 7'],
    [{ sensorName: '', label: '', sensorId: NaN }, 'Sensor ?'],
  ])('%j is named %j', (extra, want) => {
    expect(groupName(opt(7, 1, extra as Partial<ChannelOption>))).toBe(want);
  });
});

describe('groupOptions', () => {
  it('groups by sensor, sorts groups by serial then hash and channels by number, and marks offline groups', () => {
    const options = [
      opt(20, 3),
      opt(10, 2, { sensorHash: 'BBB' }),
      opt(20, 1, { online: false }),
      opt(10, 1, { sensorHash: 'AAA' }),
      opt(10, 1, { sensorHash: 'BBB' }),
    ];
    const groups = groupOptions(options);
    expect(groups.map((g) => g.key)).toEqual(['10:AAA', '10:BBB', '20:HASH20']);
    expect(groups[1].channels.map((c) => c.key)).toEqual(['10:BBB:1', '10:BBB:2']);
    expect(groups[2].channels.map((c) => c.option.channel)).toEqual([1, 3]);
    expect(groups.map((g) => g.offline)).toEqual([false, false, true]);
  });

  it('normalises a blank hash in keys and headers', () => {
    const [g] = groupOptions([opt(5, 1, { sensorHash: '  ' })]);
    expect(g.hash).toBe('00000000');
    expect(g.channels[0].key).toBe('5:00000000:1');
  });
});

describe('selection rules', () => {
  it('opens expanded with at most 3 groups and collapsed with more', () => {
    const three = groupOptions([opt(1, 1), opt(2, 1), opt(3, 1)]);
    const four = groupOptions([opt(1, 1), opt(2, 1), opt(3, 1), opt(4, 1)]);
    expect(Object.values(openingExpanded(three))).toEqual([true, true, true]);
    expect(Object.values(openingExpanded(four))).toEqual([false, false, false, false]);
  });

  it('keeps only the first initial key in single mode', () => {
    expect(openingSelection(['a', 'b', 'c'], false)).toEqual(['a']);
    expect(openingSelection(['a', 'b', 'c'], true)).toEqual(['a', 'b', 'c']);
    expect(openingSelection(undefined, true)).toEqual([]);
  });

  it('toggles channels in selection order, or replaces the choice in single mode', () => {
    expect(toggleChannel(['a'], 'b', true)).toEqual(['a', 'b']);
    expect(toggleChannel(['a', 'b'], 'a', true)).toEqual(['b']);
    expect(toggleChannel(['a'], 'b', false)).toEqual(['b']);
    expect(toggleChannel(['a'], 'a', false)).toEqual(['a']);
  });

  it('selects a whole group, or clears it when all were selected', () => {
    const [g] = groupOptions([opt(1, 1), opt(1, 2), opt(1, 3)]);
    expect(groupCheckState(g, [])).toBe('none');
    expect(groupCheckState(g, ['1:HASH1:2'])).toBe('some');
    const all = toggleGroup(['x', '1:HASH1:2'], g);
    expect(all).toEqual(['x', '1:HASH1:2', '1:HASH1:1', '1:HASH1:3']);
    expect(groupCheckState(g, all)).toBe('all');
    expect(toggleGroup(all, g)).toEqual(['x']);
  });
});
