// The dashboard's three stores: known sensors, buffered readings per channel, and the widgets on the
// grid. They live as long as the window's document (a route change keeps them, a reload does not).
//
// Every change builds new objects instead of mutating old ones, so components can tell what changed by
// identity and only those redraw. The series store applies every reading at once but tells its
// listeners at most once per display frame, so a burst of measurement events costs one redraw.
import { isObject, toDate, type DeviceLifecycleEvent, type SensorMeasurement } from '../../api/records';
import type { ChannelOption } from '../../lib/channelOptions';
import { newItemId, nextFreeRow, type GridRect } from '../../lib/grid';
import { frames as nextFrames, type FrameScheduler } from '../../lib/frame';
import { channelKey, channelsOfDevice, normaliseHash, sensorKey } from '../../lib/sensors';

type Listener = () => void;

class Store<T> {
  private listeners = new Set<Listener>();

  constructor(protected state: T) {}

  subscribe = (l: Listener): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  getSnapshot = (): T => this.state;

  protected notify(): void {
    for (const l of [...this.listeners]) l();
  }

  protected set(next: T): void {
    if (next === this.state) return;
    this.state = next;
    this.notify();
  }
}

// ---------------------------------------------------------------------------------------------------
// Devices

export type DeviceProps = Record<string, unknown>;

export interface DeviceEntry {
  serial: number;
  hash: string;
  key: string;
  online: boolean;
  address: string;
  properties: DeviceProps;
}

function firstDefined(...vals: unknown[]): unknown {
  return vals.find((v) => v !== undefined && v !== null);
}

/** A device object (list entry or event) as a store entry; null when its serial is not a positive number. */
export function deviceEntryFromObject(obj: unknown): DeviceEntry | null {
  if (!isObject(obj)) return null;
  const serial = Number(firstDefined(obj.serial, obj.Serial));
  if (!Number.isFinite(serial) || serial <= 0) return null;
  const properties = isObject(obj.properties) ? obj.properties : obj;
  const propHash = isObject(obj.properties) ? obj.properties.hash : undefined;
  const hash = normaliseHash(firstDefined(obj.hash, obj.Hash, propHash));
  const online = firstDefined(obj.online, obj.Online) === true;
  const address = firstDefined(obj.address, obj.Address);
  return {
    serial,
    hash,
    key: sensorKey(serial, hash),
    online,
    address: typeof address === 'string' ? address : '',
    properties,
  };
}

export function deviceName(entry: { serial: number; properties?: DeviceProps | null }): string {
  const name = entry.properties?.name;
  return typeof name === 'string' && name.trim() !== '' ? name : `Sensor ${entry.serial}`;
}

export type DeviceMap = ReadonlyMap<string, DeviceEntry>;

export class DeviceStore extends Store<DeviceMap> {
  constructor() {
    super(new Map());
  }

  replaceAll(list: readonly unknown[]): void {
    const next = new Map<string, DeviceEntry>();
    for (const obj of list) {
      const e = deviceEntryFromObject(obj);
      if (e) next.set(e.key, e);
    }
    this.set(next);
  }

  upsert(entry: DeviceEntry): void {
    const next = new Map(this.state);
    next.set(entry.key, entry);
    this.set(next);
  }

  find(serial: number, hash: unknown): DeviceEntry | undefined {
    return this.state.get(sensorKey(serial, hash));
  }
}

/** "sensor-device-added": insert or replace, keeping the stored properties when the event has none. */
export function applyDeviceAdded(store: DeviceStore, ev: DeviceLifecycleEvent): void {
  const hash = normaliseHash(ev.hash && ev.hash.trim() !== '' ? ev.hash : ev.properties?.hash);
  const known = store.find(ev.serial, hash);
  const properties = ev.properties ?? known?.properties ?? null;
  const entry = deviceEntryFromObject({
    serial: ev.serial,
    hash,
    online: ev.online,
    address: ev.address,
    properties: properties ?? undefined,
  });
  if (!entry) return;
  if (!properties) entry.properties = {};
  store.upsert(entry);
}

/** "sensor-device-removed": a known sensor stays listed, offline; an unknown one changes nothing. */
export function applyDeviceRemoved(store: DeviceStore, ev: DeviceLifecycleEvent): void {
  const known = store.find(ev.serial, ev.hash);
  if (!known) return;
  store.upsert({ ...known, online: false, address: ev.address || known.address });
}

export type DeviceEvent = { kind: 'added' | 'removed'; ev: DeviceLifecycleEvent };

/** A "sensor-device-added" or "sensor-device-removed" event on the window's device store. */
export function applyDeviceEvent(e: DeviceEvent, store: DeviceStore = deviceStore): void {
  if (e.kind === 'added') applyDeviceAdded(store, e.ev);
  else applyDeviceRemoved(store, e.ev);
}

/** All entries, online before offline, then by serial. */
export function sortedDevices(map: DeviceMap): DeviceEntry[] {
  return [...map.values()].sort((a, b) => Number(b.online) - Number(a.online) || a.serial - b.serial);
}

export function dashboardChannelOptions(devices: readonly DeviceEntry[]): ChannelOption[] {
  const out: ChannelOption[] = [];
  for (const d of devices) {
    for (const ch of channelsOfDevice(d)) {
      const o: ChannelOption = {
        deviceKey: d.key,
        sensorId: d.serial,
        sensorHash: d.hash,
        channel: ch.nb,
        online: d.online,
        sensorName: deviceName(d),
        name: ch.name,
        unit: ch.unit,
        label: `Ch ${ch.nb}: ${ch.name}`,
      };
      if (ch.fmt !== undefined) o.fmt = ch.fmt;
      out.push(o);
    }
  }
  return out.sort((a, b) => a.sensorId - b.sensorId || a.sensorHash.localeCompare(b.sensorHash) || a.channel - b.channel);
}

// ---------------------------------------------------------------------------------------------------
// Series

export const SERIES_MAX = 500;

export interface Series {
  readonly x: readonly Date[];
  readonly y: readonly number[];
  readonly revision: number;
}

export type SeriesMap = ReadonlyMap<string, Series>;

function readingValue(v: unknown): number {
  if (typeof v === 'number') return v;
  if (v === null || v === undefined) return NaN;
  return Number(v);
}

/** Readings that arrived since the last frame, per channel key, not yet in the buffers. */
interface PendingReadings {
  xs: Date[];
  ys: number[];
}

/**
 * Pace of the live buffers' notifications: one per display frame, and at most one per `minIntervalMs`
 * (the first after a quiet spell goes out in the next frame). Sensors read at their own phases, so
 * without the interval every sensor's reading would cost its own frame of rendering and painting.
 */
export interface SeriesPacing {
  minIntervalMs: number;
  now: () => number;
  delay: (cb: () => void, ms: number) => void;
}

export const defaultSeriesPacing: SeriesPacing = {
  minIntervalMs: 250,
  now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  delay: (cb, ms) => void setTimeout(cb, ms),
};

/**
 * The side bar's listeners are told this long after the others. The desktop web view repaints, per
 * rendering update, one rectangle around everything that changed: a side bar value and a widget's value
 * changing in the same update repainted nearly the whole window (1200 x 689 of 1200 x 742 px) each
 * time, where told apart they repaint two small ones. A frame apart is not enough (the view merges
 * changes that close into one update); a tenth of a second is, and is not seen.
 */
export const SIDEBAR_DELAY_MS = 100;

export class SeriesStore extends Store<SeriesMap> {
  private pending = new Map<string, PendingReadings>();
  private scheduled = false;
  private lastNotify = -Infinity;
  private sidebarListeners = new Set<() => void>();
  private sidebarWaiting = false;

  constructor(
    private frames: FrameScheduler = nextFrames,
    private pacing: SeriesPacing = { ...defaultSeriesPacing, minIntervalMs: 0 },
  ) {
    super(new Map());
  }

  /** Like `subscribe`, for the side bar's values: told `SIDEBAR_DELAY_MS` after the other listeners. */
  subscribeSidebar = (l: () => void): (() => void) => {
    this.sidebarListeners.add(l);
    return () => this.sidebarListeners.delete(l);
  };

  override getSnapshot = (): SeriesMap => {
    this.applyPending();
    return this.state;
  };

  get(key: string): Series | undefined {
    this.applyPending();
    return this.state.get(key);
  }

  /**
   * Queues one sensor's readings (channel number → list of {time, value}). They are merged into the
   * buffers once for all readings of a frame (or earlier, when a reader asks), so a burst of events
   * costs one copy of the map and of each changed buffer.
   */
  push(serial: number, hash: string, values: Record<string | number, unknown>): void {
    let added = false;
    for (const [k, list] of Object.entries(values)) {
      if (k.trim() === '' || !Number.isFinite(Number(k)) || !Array.isArray(list)) continue;
      const key = channelKey(serial, hash, Number(k));
      let p = this.pending.get(key);
      for (const item of list) {
        if (!isObject(item)) continue;
        if (!p) {
          p = { xs: [], ys: [] };
          this.pending.set(key, p);
        }
        p.xs.push(toDate(item.time));
        p.ys.push(readingValue(item.value));
        added = true;
      }
      // While the page is hidden no frame comes: keep no more than a buffer holds.
      if (p && p.xs.length > 2 * SERIES_MAX) {
        p.xs.splice(0, p.xs.length - SERIES_MAX);
        p.ys.splice(0, p.ys.length - SERIES_MAX);
      }
    }
    if (added) this.schedule();
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const inFrame = () =>
      this.frames.request(() => {
        this.scheduled = false;
        this.lastNotify = this.pacing.now();
        this.applyPending();
        this.notify();
        this.notifySidebarLater();
      });
    const wait = this.lastNotify + this.pacing.minIntervalMs - this.pacing.now();
    if (wait > 0) this.pacing.delay(inFrame, wait);
    else inFrame();
  }

  private notifySidebarLater(): void {
    if (this.sidebarListeners.size === 0 || this.sidebarWaiting) return;
    this.sidebarWaiting = true;
    this.pacing.delay(() => {
      this.sidebarWaiting = false;
      for (const l of [...this.sidebarListeners]) l();
    }, SIDEBAR_DELAY_MS);
  }

  private applyPending(): void {
    if (this.pending.size === 0) return;
    const next = new Map(this.state);
    for (const [key, p] of this.pending) {
      const old = next.get(key);
      let x = old ? old.x.concat(p.xs) : p.xs;
      let y = old ? old.y.concat(p.ys) : p.ys;
      if (x.length > SERIES_MAX) {
        x = x.slice(x.length - SERIES_MAX);
        y = y.slice(y.length - SERIES_MAX);
      }
      next.set(key, { x, y, revision: (old?.revision ?? 0) + 1 });
    }
    this.pending = new Map();
    this.state = next;
  }
}

/** "sensor-measurement": ignored without a positive serial or a values object. */
export function applyMeasurement(store: SeriesStore, ev: Partial<SensorMeasurement> & Record<string, unknown>): void {
  const serial = Number(ev.serial);
  if (!Number.isFinite(serial) || serial <= 0 || !isObject(ev.values)) return;
  store.push(serial, normaliseHash(ev.hash ?? ev.Hash), ev.values as Record<string, unknown>);
}

export interface SeriesStats {
  latest: number | undefined;
  min: number | undefined;
  max: number | undefined;
  avg: number | undefined;
}

export function seriesStats(s: Series | undefined): SeriesStats {
  if (!s || s.y.length === 0) return { latest: undefined, min: undefined, max: undefined, avg: undefined };
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  let n = 0;
  for (const v of s.y) {
    if (!Number.isFinite(v)) continue;
    if (v < min) min = v;
    if (v > max) max = v;
    sum += v;
    n++;
  }
  return {
    latest: s.y[s.y.length - 1],
    min: n ? min : undefined,
    max: n ? max : undefined,
    avg: n ? sum / n : undefined,
  };
}

// ---------------------------------------------------------------------------------------------------
// Widgets

export type WidgetType = 'value' | 'trend';

export interface ChannelRef {
  sensorId: number;
  sensorHash: string;
  channel: number;
}

export interface Widget {
  id: string;
  type: WidgetType;
  sensorId: number;
  sensorHash: string;
  channel: number;
  channels: unknown[];
  layout: GridRect;
}

export class WidgetStore extends Store<readonly Widget[]> {
  constructor() {
    super([]);
  }

  append(w: Widget): void {
    this.set([...this.state, w]);
  }

  replaceAll(widgets: readonly Widget[]): void {
    this.set([...widgets]);
  }

  remove(id: string): void {
    this.set(this.state.filter((w) => w.id !== id));
  }

  merge(id: string, patch: Partial<Omit<Widget, 'id'>>): void {
    this.set(this.state.map((w) => (w.id === id ? { ...w, ...patch } : w)));
  }

  /** Sets the layouts of several widgets; widgets whose layout is unchanged keep their identity. */
  setLayouts(layouts: Record<string, GridRect>): void {
    let changed = false;
    const next = this.state.map((w) => {
      const l = layouts[w.id];
      if (!l || (l.x === w.layout.x && l.y === w.layout.y && l.w === w.layout.w && l.h === w.layout.h)) return w;
      changed = true;
      return { ...w, layout: { x: l.x, y: l.y, w: l.w, h: l.h } };
    });
    if (changed) this.set(next);
  }
}

export const WIDGET_SIZES: Record<WidgetType, { w: number; h: number }> = {
  value: { w: 2, h: 5 },
  trend: { w: 6, h: 10 },
};

export interface Selection {
  serial?: number;
  hash?: string;
  channel?: number;
}

/** A new widget placed below all others; a value widget keeps only the first channel. */
export function createWidget(
  type: WidgetType,
  channels: readonly ChannelRef[] | undefined,
  selection: Selection,
  existing: readonly Widget[],
  now = Date.now(),
  random = Math.random(),
): Widget | null {
  let refs: ChannelRef[] = channels ? channels.map((c) => ({ ...c, sensorHash: normaliseHash(c.sensorHash) })) : [];
  if (refs.length === 0) {
    if (selection.serial === undefined) return null;
    refs = [{ sensorId: selection.serial, sensorHash: normaliseHash(selection.hash), channel: selection.channel ?? 1 }];
  }
  if (type === 'value') refs = refs.slice(0, 1);
  const size = WIDGET_SIZES[type];
  const first = refs[0];
  return {
    id: newItemId(type, now, random),
    type,
    sensorId: first.sensorId,
    sensorHash: first.sensorHash,
    channel: first.channel,
    channels: refs,
    layout: { x: 0, y: nextFreeRow(existing), w: size.w, h: size.h },
  };
}

/** The channels a widget shows (tolerating entries in older or partial shapes). */
export function widgetChannels(w: Pick<Widget, 'sensorId' | 'sensorHash' | 'channel' | 'channels'>): ChannelRef[] {
  const ownHash = normaliseHash(w.sensorHash);
  const out: ChannelRef[] = [];
  for (const c of Array.isArray(w.channels) ? w.channels : []) {
    if (typeof c === 'number' && Number.isFinite(c)) {
      out.push({ sensorId: w.sensorId, sensorHash: ownHash, channel: c });
    } else if (isObject(c) && typeof c.sensorId === 'number' && typeof c.channel === 'number') {
      const h = typeof c.sensorHash === 'string' && c.sensorHash.trim() !== '' ? c.sensorHash : ownHash;
      out.push({ sensorId: c.sensorId, sensorHash: normaliseHash(h), channel: c.channel });
    }
  }
  if (out.length === 0) out.push({ sensorId: w.sensorId, sensorHash: ownHash, channel: w.channel || 1 });
  return out;
}

export function refKey(r: ChannelRef): string {
  return channelKey(r.sensorId, r.sensorHash, r.channel);
}

/** The widget fields for a new channel list (the first channel becomes the widget's own). */
export function widgetChannelPatch(refs: readonly ChannelRef[]): Partial<Widget> {
  const first = refs[0];
  return { channels: [...refs], sensorId: first.sensorId, sensorHash: first.sensorHash, channel: first.channel };
}

/** Keeps the selection valid against the device list. */
export function upkeepSelection(sel: Selection, devices: readonly DeviceEntry[]): Selection {
  if (devices.length === 0) return sel.serial === undefined && sel.hash === undefined && sel.channel === undefined ? sel : {};
  if (sel.serial === undefined || sel.hash === undefined || sel.channel === undefined) return sel;
  const dev = devices.find((d) => d.serial === sel.serial && d.hash === normaliseHash(sel.hash));
  if (!dev) return {};
  const channels = channelsOfDevice(dev);
  if (channels.length > 0 && !channels.some((c) => c.nb === sel.channel)) return { serial: sel.serial, hash: sel.hash };
  return sel;
}

export function selectionLabel(sel: Selection, devices: readonly DeviceEntry[]): string | null {
  if (sel.serial === undefined || sel.channel === undefined) return null;
  const dev = devices.find((d) => d.serial === sel.serial && d.hash === normaliseHash(sel.hash));
  const ch = dev ? channelsOfDevice(dev).find((c) => c.nb === sel.channel) : undefined;
  const name = dev ? deviceName(dev) : `Sensor ${sel.serial}`;
  return `${name} / Ch ${sel.channel}: ${ch?.name ?? `Channel ${sel.channel}`}`;
}

// The stores of this window.
export const deviceStore = new DeviceStore();
export const seriesStore = new SeriesStore(nextFrames, defaultSeriesPacing);
export const widgetStore = new WidgetStore();
