// Grouping, ordering and selection rules of the channel picker, apart from its rendering.
import { optionKey, type ChannelOption } from '../lib/channelOptions';
import { normaliseHash, sensorKey } from '../lib/sensors';

export interface PickerChannel {
  key: string;
  option: ChannelOption;
}

export interface PickerGroup {
  key: string;
  serial: number;
  hash: string;
  name: string;
  offline: boolean;
  channels: PickerChannel[];
}

const SEPARATOR = ' · ';
const NAME_DASH_CHANNEL = /^(.*?\S)\s+-\s+(?:ch|channel)\s+\d+/i;
const STARTS_WITH_CHANNEL = /^(?:ch|channel) \d+/i;

function hasSerial(serial: unknown): boolean {
  return typeof serial === 'number' ? Number.isFinite(serial) : typeof serial === 'string' && serial.trim() !== '';
}

/** A group's display name, from its first option. */
export function groupName(first: ChannelOption): string {
  if (typeof first.sensorName === 'string' && first.sensorName.trim() !== '') return first.sensorName;
  const label = typeof first.label === 'string' ? first.label.trim() : '';
  const sep = label.indexOf(SEPARATOR);
  if (sep >= 0) {
    const head = label.slice(0, sep).trim();
    if (head !== '') return head;
  }
  const dash = NAME_DASH_CHANNEL.exec(label);
  if (dash) return dash[1].trim();
  if (label !== '' && !STARTS_WITH_CHANNEL.test(label)) return label;
  return `Sensor ${hasSerial(first.sensorId) ? first.sensorId : '?'}`;
}

function compareChannels(a: PickerChannel, b: PickerChannel): number {
  const an = a.option.channel;
  const bn = b.option.channel;
  if (Number.isFinite(an) && Number.isFinite(bn)) return an - bn;
  return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
}

export function groupOptions(options: readonly ChannelOption[]): PickerGroup[] {
  const groups = new Map<string, PickerGroup>();
  for (const option of options) {
    const gk = sensorKey(option.sensorId, option.sensorHash);
    let g = groups.get(gk);
    if (!g) {
      g = {
        key: gk,
        serial: option.sensorId,
        hash: normaliseHash(option.sensorHash),
        name: groupName(option),
        offline: false,
        channels: [],
      };
      groups.set(gk, g);
    }
    if (option.online === false) g.offline = true;
    g.channels.push({ key: optionKey(option), option });
  }
  const list = [...groups.values()];
  for (const g of list) g.channels.sort(compareChannels);
  list.sort((a, b) => {
    const as = Number(a.serial);
    const bs = Number(b.serial);
    if (as !== bs && Number.isFinite(as) && Number.isFinite(bs)) return as - bs;
    return a.hash.localeCompare(b.hash);
  });
  return list;
}

export function openingSelection(initial: readonly string[] | undefined, multiple: boolean): string[] {
  const list = initial ? [...initial] : [];
  return multiple ? list : list.slice(0, 1);
}

export function openingExpanded(groups: readonly PickerGroup[]): Record<string, boolean> {
  const expanded = groups.length <= 3;
  return Object.fromEntries(groups.map((g) => [g.key, expanded]));
}

export function toggleChannel(selection: readonly string[], key: string, multiple: boolean): string[] {
  if (!multiple) return [key];
  return selection.includes(key) ? selection.filter((k) => k !== key) : [...selection, key];
}

export type GroupCheckState = 'none' | 'some' | 'all';

export function groupCheckState(group: PickerGroup, selection: readonly string[]): GroupCheckState {
  const selected = group.channels.filter((c) => selection.includes(c.key)).length;
  if (selected === 0) return 'none';
  return selected === group.channels.length ? 'all' : 'some';
}

export function toggleGroup(selection: readonly string[], group: PickerGroup): string[] {
  const keys = group.channels.map((c) => c.key);
  if (groupCheckState(group, selection) === 'all') return selection.filter((k) => !keys.includes(k));
  return [...selection, ...keys.filter((k) => !selection.includes(k))];
}
