import { describe, expect, it } from 'vitest';
import type { DeviceLifecycleEvent } from '../../api/records';
import {
  applyDeviceAdded,
  applyDeviceRemoved,
  applyMeasurement,
  createWidget,
  dashboardChannelOptions,
  deviceEntryFromObject,
  DeviceStore,
  selectionLabel,
  SERIES_MAX,
  seriesStats,
  SeriesStore,
  SIDEBAR_DELAY_MS,
  sortedDevices,
  upkeepSelection,
  widgetChannels,
  WidgetStore,
  type Series,
  type Widget,
} from './stores';
import { nextDataRevision } from './Widgets';
import { recordingText, startProperties } from './DashboardPage';

const props = (name: string, channels: Record<string, unknown> = {}) => ({ name, channels });

describe('device entries', () => {
  it.each([
    [{ serial: 5, hash: ' ABC ', online: true, address: 'TarnHub SN1 - 2', properties: props('Kv2') }, { serial: 5, hash: 'ABC', key: '5:ABC', online: true, address: 'TarnHub SN1 - 2' }],
    [{ Serial: 6, Hash: 'XYZ', Online: true, Address: 'p' }, { serial: 6, hash: 'XYZ', key: '6:XYZ', online: true, address: 'p' }],
    [{ serial: 7, properties: { hash: 'FROMPROPS' } }, { serial: 7, hash: 'FROMPROPS', key: '7:FROMPROPS', online: false, address: '' }],
    [{ serial: 8 }, { serial: 8, hash: '00000000', key: '8:00000000', online: false, address: '' }],
  ])('converts %j', (obj, want) => {
    expect(deviceEntryFromObject(obj)).toMatchObject(want);
  });

  it('takes the object itself as properties when it has none', () => {
    const obj = { serial: 3, name: 'Inline', channels: {} };
    expect(deviceEntryFromObject(obj)?.properties).toBe(obj);
  });

  it.each([[{ serial: 0 }], [{ serial: -1 }], [{ serial: 'abc' }], [{}], [null], [42]])('drops %j', (obj) => {
    expect(deviceEntryFromObject(obj)).toBeNull();
  });
});

function lifecycle(over: Partial<DeviceLifecycleEvent>): DeviceLifecycleEvent {
  return { type: 'added', serial: 5, hash: 'H', properties: null, online: true, address: '', ...over };
}

describe('device store and events', () => {
  it('adds and replaces entries, keeping stored properties when the event has none', () => {
    const s = new DeviceStore();
    applyDeviceAdded(s, lifecycle({ properties: { serial: 5, hash: 'H', name: 'Kv2', sw_vers: '', channels: {} } }));
    applyDeviceAdded(s, lifecycle({ online: true, address: 'TarnHub SN1 - 1' }));
    const e = s.find(5, 'H')!;
    expect(e.properties.name).toBe('Kv2');
    expect(e.address).toBe('TarnHub SN1 - 1');
  });

  it('takes the hash from the properties when the event has none', () => {
    const s = new DeviceStore();
    applyDeviceAdded(s, lifecycle({ hash: '', properties: { serial: 5, hash: 'PROPHASH', name: 'n', sw_vers: '', channels: {} } }));
    expect(s.find(5, 'PROPHASH')).toBeDefined();
  });

  it('marks a known sensor offline on removal and ignores an unknown one', () => {
    const s = new DeviceStore();
    s.replaceAll([{ serial: 5, hash: 'H', online: true, address: 'a', properties: props('Kv2') }]);
    const before = s.getSnapshot();
    applyDeviceRemoved(s, lifecycle({ type: 'removed', serial: 9, online: false }));
    expect(s.getSnapshot()).toBe(before);
    applyDeviceRemoved(s, lifecycle({ type: 'removed', online: false }));
    expect(s.find(5, 'H')).toMatchObject({ online: false, address: 'a', properties: { name: 'Kv2' } });
  });

  it('lists online before offline, then by serial, with counts', () => {
    const s = new DeviceStore();
    s.replaceAll([{ serial: 9, online: true }, { serial: 2, online: false }, { serial: 4, online: true }, { serial: 0 }]);
    expect(sortedDevices(s.getSnapshot()).map((d) => d.serial)).toEqual([4, 9, 2]);
  });

  it('derives channel options sorted by serial, hash and channel', () => {
    const s = new DeviceStore();
    s.replaceAll([
      { serial: 9, hash: 'B', properties: props('Nine', { '2': { nb: 2, name: 'Hum', unit: '%', fmt: '%.0f' }, '1': { nb: 1, name: 'T' } }) },
      { serial: 3, hash: 'A', properties: props('', { '1': { nb: 1, name: 'CO2', unit: 'ppm' } }) },
    ]);
    const opts = dashboardChannelOptions(sortedDevices(s.getSnapshot()));
    expect(opts.map((o) => `${o.sensorId}:${o.channel}`)).toEqual(['3:1', '9:1', '9:2']);
    expect(opts[0]).toMatchObject({ sensorName: 'Sensor 3', label: 'Ch 1: CO2', deviceKey: '3:A', unit: 'ppm' });
    expect(opts[2]).toMatchObject({ sensorName: 'Nine', fmt: '%.0f' });
  });
});

function syncStore() {
  let notified = 0;
  const pending: (() => void)[] = [];
  const store = new SeriesStore({ request: (cb) => pending.push(cb), cancel: () => {} });
  store.subscribe(() => notified++);
  const flush = () => pending.splice(0).forEach((cb) => cb());
  return { store, flush, notified: () => notified };
}

const t0 = Date.parse('2026-01-01T00:00:00Z');
const reading = (i: number, value = i) => ({ value, time: new Date(t0 + i * 1000) });

describe('series store', () => {
  it('appends readings per channel with new identities and revisions', () => {
    const { store } = syncStore();
    store.push(5, 'H', { 1: [reading(0)], 2: [reading(0, 10)] });
    const map1 = store.getSnapshot();
    const s1 = store.get('5:H:1')!;
    store.push(5, 'H', { 1: [reading(1), reading(2)] });
    const s1b = store.get('5:H:1')!;
    expect(store.getSnapshot()).not.toBe(map1);
    expect(s1b).not.toBe(s1);
    expect(s1.y).toEqual([0]); // the old series is left as it was
    expect(s1b.y).toEqual([0, 1, 2]);
    expect(s1b.revision).toBe(2);
    expect(store.get('5:H:2')).toBe(map1.get('5:H:2'));
  });

  it('keeps the latest 500 values of a channel', () => {
    const { store } = syncStore();
    for (let i = 0; i < SERIES_MAX; i++) store.push(5, 'H', { 1: [reading(i)] });
    expect(store.get('5:H:1')!.y).toHaveLength(SERIES_MAX);
    store.push(5, 'H', { 1: [reading(SERIES_MAX, 99999)] });
    const s = store.get('5:H:1')!;
    expect(s.y).toHaveLength(SERIES_MAX);
    expect(s.y[0]).toBe(1);
    expect(s.x[0].getTime()).toBe(t0 + 1000);
    expect(seriesStats(s)).toMatchObject({ min: 1, max: 99999, latest: 99999 });
  });

  it('skips entries that are not channel lists and pushes with nothing new', () => {
    const { store, flush, notified } = syncStore();
    const before = store.getSnapshot();
    store.push(5, 'H', { x: [reading(0)], 2: 'nope', 3: [], 4: [null, 5] } as never);
    expect(store.getSnapshot()).toBe(before);
    flush();
    expect(notified()).toBe(0);
  });

  it('tells listeners once per frame however many pushes arrive', () => {
    const { store, flush, notified } = syncStore();
    for (let i = 0; i < 10; i++) store.push(i + 1, 'H', { 1: [reading(i)] });
    expect(notified()).toBe(0);
    flush();
    expect(notified()).toBe(1);
  });

  it('merges all readings of a frame into one new buffer per channel', () => {
    const { store, flush, notified } = syncStore();
    store.push(5, 'H', { 1: [reading(0)] });
    store.get('5:H:1'); // a reader in between sees the readings so far
    for (let i = 1; i < 10; i++) store.push(5, 'H', { 1: [reading(i)], 2: [reading(i, -i)] });
    flush();
    expect(notified()).toBe(1);
    expect(store.get('5:H:1')).toMatchObject({ y: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], revision: 2 });
    expect(store.get('5:H:2')).toMatchObject({ y: [-1, -2, -3, -4, -5, -6, -7, -8, -9], revision: 1 });
  });

  it('keeps at most one buffer of readings while no frame comes (hidden page)', () => {
    const { store } = syncStore();
    for (let i = 0; i < 5 * SERIES_MAX; i++) store.push(5, 'H', { 1: [reading(i)] });
    const s = store.get('5:H:1')!;
    expect(s.y).toHaveLength(SERIES_MAX);
    expect(s.y[0]).toBe(4 * SERIES_MAX);
    expect(s.y[SERIES_MAX - 1]).toBe(5 * SERIES_MAX - 1);
  });

  it('tells listeners at most once per pacing interval, the first reading at the next frame', () => {
    let clock = 1000;
    const frames: (() => void)[] = [];
    const timers: { at: number; cb: () => void }[] = [];
    const store = new SeriesStore(
      { request: (cb) => frames.push(cb), cancel: () => {} },
      { minIntervalMs: 250, now: () => clock, delay: (cb, ms) => void timers.push({ at: clock + ms, cb }) },
    );
    let notified = 0;
    store.subscribe(() => notified++);
    const runFrames = () => frames.splice(0).forEach((cb) => cb());
    const advance = (ms: number) => {
      clock += ms;
      for (const t of timers.filter((t) => t.at <= clock)) {
        timers.splice(timers.indexOf(t), 1);
        t.cb();
      }
    };

    store.push(1, 'H', { 1: [reading(0)] });
    expect(timers).toHaveLength(0); // quiet before: straight to the next frame
    runFrames();
    expect(notified).toBe(1);

    advance(40);
    store.push(2, 'H', { 1: [reading(1)] });
    advance(40);
    store.push(3, 'H', { 1: [reading(2)] });
    runFrames();
    expect(notified).toBe(1); // waits for the interval to pass
    advance(169);
    runFrames();
    expect(notified).toBe(1);
    advance(1);
    runFrames();
    expect(notified).toBe(2);
    expect([...store.getSnapshot().keys()]).toEqual(['1:H:1', '2:H:1', '3:H:1']);
  });

  it('tells the side bar a little after the other listeners, once per notification', () => {
    const frames: (() => void)[] = [];
    const timers: { ms: number; cb: () => void }[] = [];
    const store = new SeriesStore(
      { request: (cb) => frames.push(cb), cancel: () => {} },
      { minIntervalMs: 0, now: () => 0, delay: (cb, ms) => void timers.push({ ms, cb }) },
    );
    const told: string[] = [];
    store.subscribe(() => told.push('widget'));
    const leave = store.subscribeSidebar(() => told.push('sidebar'));
    const runFrames = () => frames.splice(0).forEach((cb) => cb());

    store.push(1, 'H', { 1: [reading(0)] });
    runFrames();
    expect(told).toEqual(['widget']);
    expect(timers.map((t) => t.ms)).toEqual([SIDEBAR_DELAY_MS]);
    store.push(1, 'H', { 1: [reading(1)] });
    runFrames();
    expect(timers).toHaveLength(1); // one wait covers both notifications
    timers.splice(0).forEach((t) => t.cb());
    expect(told).toEqual(['widget', 'widget', 'sidebar']);

    leave();
    store.push(1, 'H', { 1: [reading(2)] });
    runFrames();
    expect(timers).toHaveLength(0); // no side bar listener: no wait
  });

  it.each([
    [{ serial: 0, hash: 'H', values: { 1: [reading(0)] } }],
    [{ serial: 'abc', hash: 'H', values: { 1: [reading(0)] } }],
    [{ serial: 5, hash: 'H' }],
    [{ serial: 5, hash: 'H', values: null }],
  ])('ignores the measurement event %j', (ev) => {
    const { store } = syncStore();
    applyMeasurement(store, ev as never);
    expect(store.getSnapshot().size).toBe(0);
  });

  it('buffers a measurement under the normalised hash (also from Hash)', () => {
    const { store } = syncStore();
    applyMeasurement(store, { serial: 5, Hash: '  ', values: { 1: [reading(0)] } } as never);
    expect(store.get('5:00000000:1')?.y).toEqual([0]);
  });

  it('computes min, max and average, and nothing for an empty buffer', () => {
    expect(seriesStats(undefined)).toEqual({ latest: undefined, min: undefined, max: undefined, avg: undefined });
    expect(seriesStats({ x: [], y: [2, 4, NaN, 9], revision: 1 })).toEqual({ latest: 9, min: 2, max: 9, avg: 5 });
  });
});

function widget(over: Partial<Widget>): Widget {
  return { id: 'w', type: 'value', sensorId: 1, sensorHash: 'H', channel: 1, channels: [], layout: { x: 0, y: 0, w: 2, h: 5 }, ...over };
}

describe('widgets', () => {
  const ref = (sensorId: number, channel: number) => ({ sensorId, sensorHash: 'H', channel });

  it('places a new widget below the others with the size of its type', () => {
    const existing = [widget({ layout: { x: 0, y: 0, w: 2, h: 5 } }), widget({ layout: { x: 2, y: 5, w: 6, h: 10 } })];
    const v = createWidget('value', [ref(1, 1)], {}, existing, 1000, 0.5)!;
    expect(v.layout).toEqual({ x: 0, y: 15, w: 2, h: 5 });
    expect(v.id).toBe('value-1000-8000');
    const t = createWidget('trend', [ref(1, 1)], {}, [], 1000, 0)!;
    expect(t.layout).toEqual({ x: 0, y: 0, w: 6, h: 10 });
    expect(t.id).toBe('trend-1000-0000');
  });

  it('counts a missing y as 0 and a missing h as 1', () => {
    const odd = [{ layout: { x: 0, w: 1 } }, { layout: { x: 0, y: 3, w: 1 } }] as unknown as Widget[];
    expect(createWidget('value', [ref(1, 1)], {}, odd)!.layout.y).toBe(4);
  });

  it('keeps only the first channel for a value widget, all for a trend', () => {
    const three = [ref(1, 1), ref(2, 3), ref(3, 2)];
    const v = createWidget('value', three, {}, [])!;
    expect(v.channels).toEqual([ref(1, 1)]);
    const t = createWidget('trend', three, {}, [])!;
    expect(t.channels).toHaveLength(3);
    expect(t).toMatchObject({ sensorId: 1, sensorHash: 'H', channel: 1 });
  });

  it('falls back to the selected channel, or its channel 1', () => {
    expect(createWidget('value', [], { serial: 4, hash: 'Q', channel: 2 }, [])!.channels).toEqual([{ sensorId: 4, sensorHash: 'Q', channel: 2 }]);
    expect(createWidget('value', [], { serial: 4, hash: 'Q' }, [])!.channel).toBe(1);
    expect(createWidget('value', [], {}, [])).toBeNull();
  });

  it.each([
    [{ channels: [{ sensorId: 2, sensorHash: '', channel: 3 }] }, [{ sensorId: 2, sensorHash: 'H', channel: 3 }]],
    [{ channels: [4] }, [{ sensorId: 1, sensorHash: 'H', channel: 4 }]],
    [{ channels: ['x', { sensorId: '2', channel: 1 }] }, [{ sensorId: 1, sensorHash: 'H', channel: 1 }]],
    [{ channels: [], channel: 0 }, [{ sensorId: 1, sensorHash: 'H', channel: 1 }]],
  ])('reads the channels of %j', (over, want) => {
    expect(widgetChannels(widget(over as Partial<Widget>))).toEqual(want);
  });

  it('merges, removes and sets layouts without touching unchanged widgets', () => {
    const s = new WidgetStore();
    s.append(widget({ id: 'a' }));
    s.append(widget({ id: 'b', layout: { x: 2, y: 0, w: 2, h: 5 } }));
    const [a, b] = s.getSnapshot();
    s.setLayouts({ a: { x: 0, y: 0, w: 2, h: 5 }, b: { x: 4, y: 1, w: 3, h: 6 } });
    expect(s.getSnapshot()[0]).toBe(a);
    expect(s.getSnapshot()[1]).not.toBe(b);
    expect(s.getSnapshot()[1].layout).toEqual({ x: 4, y: 1, w: 3, h: 6 });
    const snap = s.getSnapshot();
    s.setLayouts({ a: { x: 0, y: 0, w: 2, h: 5 } });
    expect(s.getSnapshot()).toBe(snap);
    s.merge('a', { channel: 7 });
    expect(s.getSnapshot()[0].channel).toBe(7);
    s.remove('a');
    expect(s.getSnapshot().map((w) => w.id)).toEqual(['b']);
  });
});

describe('selection upkeep and captions', () => {
  const s = new DeviceStore();
  s.replaceAll([{ serial: 5, hash: 'H', online: true, properties: props('Kv2', { '1': { nb: 1, name: 'Temp' }, '2': { nb: 2, name: 'Hum' } }) }]);
  const devices = sortedDevices(s.getSnapshot());

  it.each([
    [{ serial: 5, hash: 'H', channel: 1 }, devices, { serial: 5, hash: 'H', channel: 1 }],
    [{ serial: 5, hash: 'H', channel: 9 }, devices, { serial: 5, hash: 'H' }],
    [{ serial: 6, hash: 'H', channel: 1 }, devices, {}],
    [{ serial: 6, hash: 'H' }, devices, { serial: 6, hash: 'H' }],
    [{ serial: 5, hash: 'H', channel: 1 }, [], {}],
  ])('keeps %j valid', (sel, list, want) => {
    expect(upkeepSelection(sel, list)).toEqual(want);
  });

  it('captions the selected channel', () => {
    expect(selectionLabel({ serial: 5, hash: 'H', channel: 2 }, devices)).toBe('Kv2 / Ch 2: Hum');
    expect(selectionLabel({ serial: 5, hash: 'H' }, devices)).toBeNull();
  });
});

describe('status and start dialog texts', () => {
  it.each([
    [{ active: false, recording: null }, 'No recording active'],
    [{ active: true, recording: null }, 'Recording'],
    [{ active: true, recording: { id: 1, name: 'Run', start: new Date(NaN), properties: {} } }, 'Recording: Run'],
  ])('recording text of %j', (state, want) => {
    expect(recordingText(state)).toBe(want);
  });

  it('names the start time when it is valid', () => {
    const text = recordingText({ active: true, recording: { id: 1, name: '', start: new Date(t0), properties: {} } });
    expect(text).toMatch(/^Recording \(since .+\)$/);
  });

  it.each([
    ['  notes  ', { description: 'notes' }],
    ['   ', {}],
    ['', {}],
  ])('start properties of %j', (desc, want) => {
    expect(startProperties(desc)).toEqual(want);
  });
});

describe('the data revision of a trend chart', () => {
  // Buffers as the series store makes them: a new object on every change, with its own counter.
  const buf = (revision: number, y: number[] = [revision]): Series => ({ x: y.map((_, i) => new Date(i)), y, revision });
  const a1 = buf(7);
  const b1 = buf(7, [40, 41]); // another channel of the same sensor: same counter, other values
  const a2 = buf(8);

  it.each<[string, [string[], (Series | undefined)[]], [string[], (Series | undefined)[]], boolean]>([
    ['nothing changed', [['a'], [a1]], [['a'], [a1]], false],
    ['a buffer took a reading', [['a'], [a1]], [['a'], [a2]], true],
    ['a channel swapped for one of the same sensor with an equal counter', [['a'], [a1]], [['b'], [b1]], true],
    ['a channel taken out', [['a', 'b'], [a1, b1]], [['a'], [a1]], true],
    ['the channels reordered', [['a', 'b'], [a1, b1]], [['b', 'a'], [b1, a1]], true],
    ['a channel got its first reading', [['a', 'b'], [a1, undefined]], [['a', 'b'], [a1, b1]], true],
  ])('%s: changes %s', (_name, [k0, l0], [k1, l1], changes) => {
    const first = nextDataRevision(null, k0, l0);
    const second = nextDataRevision(first, k1, l1);
    expect(second.revision !== first.revision).toBe(changes);
  });
});
