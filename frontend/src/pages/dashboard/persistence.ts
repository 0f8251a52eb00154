// The dashboard survives a restart: the widgets (type, channels, grid position and size) are kept by
// the back end as one document in the data folder. The page loads it once per window and from then on
// saves every change: debounced, one save at a time, and always the newest state, so a slow answer to
// an older save can never overwrite a newer one.
import { GetDashboard, SaveDashboard } from '../../api/service';
import { isObject } from '../../api/records';
import { normaliseHash } from '../../lib/sensors';
import { widgetChannels, widgetStore, type Widget, type WidgetStore } from './stores';

export const DASHBOARD_VERSION = 1;

export interface DashboardDocument {
  version: number;
  widgets: Widget[];
}

/** The document saved for the widgets: plain data only. */
export function dashboardDocument(widgets: readonly Widget[]): DashboardDocument {
  return {
    version: DASHBOARD_VERSION,
    widgets: widgets.map((w) => {
      const channels = widgetChannels(w);
      return {
        id: w.id,
        type: w.type,
        sensorId: channels[0].sensorId,
        sensorHash: channels[0].sensorHash,
        channel: channels[0].channel,
        channels,
        layout: { x: w.layout.x, y: w.layout.y, w: w.layout.w, h: w.layout.h },
      };
    }),
  };
}

function whole(v: unknown, min: number): number | null {
  return typeof v === 'number' && Number.isInteger(v) && v >= min ? v : null;
}

/**
 * The widgets of a stored document. The back end validates what it stores; anything that still does
 * not read as a widget (or repeats an id) is left out rather than breaking the page.
 */
export function widgetsFromDocument(list: readonly unknown[]): Widget[] {
  const out: Widget[] = [];
  const ids = new Set<string>();
  for (const raw of list) {
    if (!isObject(raw)) continue;
    const { id, type, layout } = raw;
    if (typeof id !== 'string' || id === '' || ids.has(id)) continue;
    if (type !== 'value' && type !== 'trend') continue;
    if (!isObject(layout)) continue;
    const x = whole(layout.x, 0);
    const y = whole(layout.y, 0);
    const w = whole(layout.w, 1);
    const h = whole(layout.h, 1);
    const sensorId = whole(raw.sensorId, 1);
    if (x === null || y === null || w === null || h === null || sensorId === null) continue;
    const base = {
      sensorId,
      sensorHash: normaliseHash(raw.sensorHash),
      channel: whole(raw.channel, 1) ?? 1,
      channels: Array.isArray(raw.channels) ? raw.channels : [],
    };
    let channels = widgetChannels(base);
    if (type === 'value') channels = channels.slice(0, 1);
    ids.add(id);
    out.push({
      id,
      type,
      sensorId: channels[0].sensorId,
      sensorHash: channels[0].sensorHash,
      channel: channels[0].channel,
      channels,
      layout: { x, y, w, h },
    });
  }
  return out;
}

export interface Timers {
  set: (cb: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (cb, ms) => setTimeout(cb, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Saves documents one at a time. A change starts (or restarts) the quiet time; then the newest
 * document is saved. A change while a save runs is saved right after it, so the back end always ends
 * with the newest state whatever order the bridge's threads answer in.
 */
export class DashboardSaver {
  private pending: DashboardDocument | null = null;
  private timer: unknown = null;
  private running = false;

  constructor(
    private save: (doc: DashboardDocument) => Promise<void>,
    private onResult: (err: unknown | null) => void,
    private quietMs = 300,
    private timers: Timers = realTimers,
  ) {}

  schedule(doc: DashboardDocument): void {
    this.pending = doc;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.flush();
    }, this.quietMs);
  }

  /** Saves a pending document now (when the page goes away). */
  flush(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    if (this.running || this.pending === null) return;
    const doc = this.pending;
    this.pending = null;
    this.running = true;
    this.save(doc)
      .then(
        () => this.onResult(null),
        (err) => this.onResult(err ?? new Error('save failed')),
      )
      .finally(() => {
        this.running = false;
        if (this.pending !== null && this.timer === null) this.flush();
      });
  }

  get busy(): boolean {
    return this.running || this.pending !== null;
  }
}

export type LoadOutcome = { ok: true; problem: string } | { ok: false };

/**
 * The link between a window's widget store and the saved dashboard. `load` reads the saved widgets
 * once per window (a later call while loaded does nothing; after a failure it tries again); changes
 * are saved only once a load succeeded, so a failed load never overwrites the saved dashboard with an
 * empty one.
 */
export class DashboardSync {
  private loaded = false;
  private loading: Promise<LoadOutcome> | null = null;
  private unsubscribe: (() => void) | null = null;
  private saver: DashboardSaver;
  private saveFailed = false;
  private listeners = new Set<(failed: boolean) => void>();

  constructor(
    private store: WidgetStore,
    private api: { get: typeof GetDashboard; save: typeof SaveDashboard } = { get: GetDashboard, save: SaveDashboard },
    timers?: Timers,
  ) {
    this.saver = new DashboardSaver(
      (doc) => this.api.save(doc),
      (err) => {
        if (err) console.error('SaveDashboard failed', err);
        this.setSaveFailed(err !== null);
      },
      300,
      timers,
    );
  }

  get isLoaded(): boolean {
    return this.loaded;
  }

  load(): Promise<LoadOutcome> {
    if (this.loaded) return Promise.resolve({ ok: true, problem: '' });
    if (this.loading) return this.loading;
    this.loading = this.api
      .get()
      .then(({ widgets, problem }): LoadOutcome => {
        this.store.replaceAll(widgetsFromDocument(widgets));
        this.loaded = true;
        this.unsubscribe = this.store.subscribe(() => this.saver.schedule(dashboardDocument(this.store.getSnapshot())));
        return { ok: true, problem };
      })
      .catch((err): LoadOutcome => {
        console.error('GetDashboard failed', err);
        return { ok: false };
      })
      .finally(() => {
        this.loading = null;
      });
    return this.loading;
  }

  flush(): void {
    this.saver.flush();
  }

  /** Whether the last save failed (until one succeeds). */
  onSaveState(l: (failed: boolean) => void): () => void {
    this.listeners.add(l);
    l(this.saveFailed);
    return () => this.listeners.delete(l);
  }

  private setSaveFailed(failed: boolean): void {
    if (failed === this.saveFailed) return;
    this.saveFailed = failed;
    for (const l of [...this.listeners]) l(failed);
  }

  /** Back to the state of a new window (tests). */
  reset(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.loaded = false;
    this.loading = null;
    this.saveFailed = false;
  }
}

/** The link of this window's widgets. */
export const dashboardSync = new DashboardSync(widgetStore);
