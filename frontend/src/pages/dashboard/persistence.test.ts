import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DashboardSaver, DashboardSync, dashboardDocument, widgetsFromDocument, type DashboardDocument, type Timers } from './persistence';
import { WidgetStore, type Widget } from './stores';

const widget = (id: string, over: Partial<Widget> = {}): Widget => ({
  id,
  type: 'trend',
  sensorId: 5,
  sensorHash: 'H',
  channel: 1,
  channels: [{ sensorId: 5, sensorHash: 'H', channel: 1 }],
  layout: { x: 0, y: 0, w: 6, h: 10 },
  ...over,
});

/** Timers that run only when the test says so. */
function manualTimers() {
  let next = 1;
  const pending = new Map<number, () => void>();
  const timers: Timers = {
    set: (cb) => {
      pending.set(next, cb);
      return next++;
    },
    clear: (h) => pending.delete(h as number),
  };
  return {
    timers,
    fire: () => {
      const cbs = [...pending.values()];
      pending.clear();
      cbs.forEach((cb) => cb());
    },
    get count() {
      return pending.size;
    },
  };
}

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const doc = (n: number): DashboardDocument => ({ version: 1, widgets: [widget(`w${n}`)] });

describe('the dashboard document', () => {
  it('keeps type, channels and grid place of each widget', () => {
    const w = widget('trend-1-abcd', {
      channels: [
        { sensorId: 5, sensorHash: ' H ', channel: 2 },
        { sensorId: 6, sensorHash: ' X ', channel: 1 },
      ],
      layout: { x: 2, y: 3, w: 4, h: 5 },
    });
    const d = dashboardDocument([w]);
    expect(JSON.parse(JSON.stringify(d))).toEqual({
      version: 1,
      widgets: [
        {
          id: 'trend-1-abcd',
          type: 'trend',
          sensorId: 5,
          sensorHash: 'H',
          channel: 2,
          channels: [
            { sensorId: 5, sensorHash: 'H', channel: 2 },
            { sensorId: 6, sensorHash: 'X', channel: 1 },
          ],
          layout: { x: 2, y: 3, w: 4, h: 5 },
        },
      ],
    });
    expect(widgetsFromDocument(d.widgets)).toEqual(d.widgets);
  });

  it.each([
    ['an unknown type', { type: 'gauge' }],
    ['no id', { id: '' }],
    ['a negative x', { layout: { x: -1, y: 0, w: 2, h: 2 } }],
    ['a zero width', { layout: { x: 0, y: 0, w: 0, h: 2 } }],
    ['a fractional row', { layout: { x: 0, y: 0.5, w: 2, h: 2 } }],
    ['no layout', { layout: null }],
    ['sensor 0', { sensorId: 0, channels: [] }],
  ])('leaves out a widget with %s', (_name, over) => {
    const bad = { ...widget('bad'), ...over };
    expect(widgetsFromDocument([widget('good'), bad, 'text', null]).map((w) => w.id)).toEqual(['good']);
  });

  it('keeps the first of two widgets with one id and only the first channel of a value widget', () => {
    const value = widget('v', {
      type: 'value',
      channels: [
        { sensorId: 5, sensorHash: 'H', channel: 3 },
        { sensorId: 5, sensorHash: 'H', channel: 4 },
      ],
    });
    const got = widgetsFromDocument([value, widget('v', { type: 'trend' })]);
    expect(got).toHaveLength(1);
    expect(got[0]).toMatchObject({ type: 'value', channel: 3, channels: [{ sensorId: 5, sensorHash: 'H', channel: 3 }] });
  });
});

describe('DashboardSaver', () => {
  it('saves the newest document once after a burst of changes', async () => {
    const t = manualTimers();
    const saved: DashboardDocument[] = [];
    const saver = new DashboardSaver(async (d) => void saved.push(d), () => {}, 300, t.timers);
    saver.schedule(doc(1));
    saver.schedule(doc(2));
    saver.schedule(doc(3));
    expect(t.count).toBe(1);
    t.fire();
    await tick();
    expect(saved).toEqual([doc(3)]);
  });

  it('runs one save at a time and saves a change made meanwhile after it, so the newest is saved last', async () => {
    const t = manualTimers();
    const running: ReturnType<typeof deferred>[] = [];
    const saved: DashboardDocument[] = [];
    const saver = new DashboardSaver(
      (d) => {
        saved.push(d);
        const r = deferred();
        running.push(r);
        return r.promise;
      },
      () => {},
      300,
      t.timers,
    );
    saver.schedule(doc(1));
    t.fire();
    saver.schedule(doc(2));
    saver.schedule(doc(3));
    t.fire();
    expect(saved).toEqual([doc(1)]);
    running[0].resolve();
    await tick();
    expect(saved).toEqual([doc(1), doc(3)]);
    running[1].resolve();
    await tick();
    expect(saver.busy).toBe(false);
  });

  it('reports a failure and a later success, and saves the whole newest state on the next change', async () => {
    const t = manualTimers();
    let fail = true;
    const results: (unknown | null)[] = [];
    const saved: DashboardDocument[] = [];
    const saver = new DashboardSaver(
      async (d) => {
        if (fail) throw new Error('disk full');
        saved.push(d);
      },
      (err) => results.push(err),
      300,
      t.timers,
    );
    saver.schedule(doc(1));
    t.fire();
    await tick();
    expect(results).toEqual([new Error('disk full')]);
    fail = false;
    saver.schedule(doc(2));
    saver.flush();
    await tick();
    expect(results[1]).toBeNull();
    expect(saved).toEqual([doc(2)]);
  });
});

describe('DashboardSync', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it('loads the saved widgets once and then saves every change', async () => {
    const t = manualTimers();
    const store = new WidgetStore();
    const get = vi.fn(async () => ({ widgets: [widget('a')], problem: 'was unreadable' }));
    const save = vi.fn(async () => {});
    const sync = new DashboardSync(store, { get, save }, t.timers);
    expect(await sync.load()).toEqual({ ok: true, problem: 'was unreadable' });
    expect(await sync.load()).toEqual({ ok: true, problem: '' });
    expect(get).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot().map((w) => w.id)).toEqual(['a']);
    expect(save).not.toHaveBeenCalled();

    store.setLayouts({ a: { x: 1, y: 2, w: 3, h: 4 } });
    t.fire();
    await tick();
    expect(save).toHaveBeenCalledTimes(1);
    expect((save.mock.calls[0] as unknown[])[0]).toMatchObject({ widgets: [{ id: 'a', layout: { x: 1, y: 2, w: 3, h: 4 } }] });
  });

  it('never saves after a failed load, so the saved dashboard is not overwritten by an empty one', async () => {
    const t = manualTimers();
    const store = new WidgetStore();
    let fail = true;
    const get = vi.fn(async () => {
      if (fail) throw new Error('bridge down');
      return { widgets: [widget('a')], problem: '' };
    });
    const save = vi.fn(async () => {});
    const sync = new DashboardSync(store, { get, save }, t.timers);
    expect(await sync.load()).toEqual({ ok: false });
    store.append(widget('b'));
    t.fire();
    await tick();
    expect(save).not.toHaveBeenCalled();
    fail = false;
    expect(await sync.load()).toEqual({ ok: true, problem: '' });
    expect(store.getSnapshot().map((w) => w.id)).toEqual(['a']);
  });
});
