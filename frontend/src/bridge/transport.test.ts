import { afterEach, describe, expect, it, vi } from 'vitest';
import { HttpTransport, WebkitTransport, settleAnswer } from './transport';
import { setTransport } from './index';
import { GetRecording, subscribe } from '../api/service';

describe('settleAnswer', () => {
  it.each([
    [{ result: 5 }, 5],
    [{ result: null }, null],
    [{}, null],
  ])('%j resolves to %j', (answer, want) => {
    expect(settleAnswer(answer)).toEqual(want);
  });

  it.each([
    [{ error: 'recording already active' }, 'recording already active'],
    [null, 'invalid bridge answer'],
    [[1], 'invalid bridge answer'],
    ['text', 'invalid bridge answer'],
  ])('%j rejects with %j', (answer, text) => {
    expect(() => settleAnswer(answer)).toThrow(text);
  });
});

describe('WebkitTransport', () => {
  function setup() {
    const posted: string[] = [];
    const win = {} as Window;
    const t = new WebkitTransport({ postMessage: (m) => posted.push(m) }, win);
    return { t, win, posted };
  }

  it('posts calls and settles them by id, in any order', async () => {
    const { t, win, posted } = setup();
    const a = t.call('GetRecording', [1]);
    const b = t.call('DeleteRecording', [0]);
    const msgs = posted.map((p) => JSON.parse(p));
    expect(msgs[0]).toEqual({ id: msgs[0].id, method: 'GetRecording', args: [1] });
    win.__tarnBridge!.reply(msgs[1].id, { error: 'recording id must be positive' });
    win.__tarnBridge!.reply(msgs[0].id, { result: { id: 1 } });
    await expect(a).resolves.toEqual({ id: 1 });
    await expect(b).rejects.toThrow('recording id must be positive');
  });

  it('ignores replies with unknown or repeated ids', async () => {
    const { t, win, posted } = setup();
    const a = t.call('AppVersion', []);
    const id = JSON.parse(posted[0]).id;
    win.__tarnBridge!.reply(id + 100, { result: 'wrong' });
    win.__tarnBridge!.reply(id, { result: 'v1' });
    win.__tarnBridge!.reply(id, { result: 'again' });
    await expect(a).resolves.toBe('v1');
  });

  it('delivers events to listeners until they unsubscribe', () => {
    const { t, win } = setup();
    const got: unknown[][] = [];
    const off = t.listen('recordings-changed', (items) => got.push(items));
    win.__tarnBridge!.event('recordings-changed', []);
    win.__tarnBridge!.event('other', [1]);
    off();
    win.__tarnBridge!.event('recordings-changed', []);
    expect(got).toEqual([[]]);
  });

  it('keeps delivering when one handler throws', () => {
    const { t, win } = setup();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    t.listen('e', () => {
      throw new Error('boom');
    });
    t.listen('e', (items) => got.push(...items));
    win.__tarnBridge!.event('e', [1]);
    expect(got).toEqual([1]);
    spy.mockRestore();
  });
});

class FakeEventSource {
  listeners = new Map<string, ((ev: { data: string }) => void)[]>();
  constructor(public url: string) {}
  addEventListener(name: string, cb: (ev: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), cb]);
  }
  fire(name: string, data: string) {
    for (const cb of this.listeners.get(name) ?? []) cb({ data });
  }
}

describe('HttpTransport', () => {
  it('posts method and args and reads the answer', async () => {
    const fetchFn = vi.fn(async () => new Response(JSON.stringify({ result: [1, 2] }), { status: 200 }));
    const t = new HttpTransport(fetchFn);
    await expect(t.call('GetDevices', [])).resolves.toEqual([1, 2]);
    expect(fetchFn).toHaveBeenCalledWith('/bridge/call', expect.objectContaining({ method: 'POST' }));
    const body = JSON.parse((fetchFn.mock.calls[0] as unknown as [string, RequestInit])[1].body as string);
    expect(body).toEqual({ method: 'GetDevices', args: [] });
  });

  it('rejects with the service error, and on a body that is not JSON', async () => {
    const t1 = new HttpTransport(async () => new Response(JSON.stringify({ error: 'db service not ready' })));
    await expect(t1.call('DeleteRecording', [1])).rejects.toThrow('db service not ready');
    const t2 = new HttpTransport(async () => new Response('bad request', { status: 400 }));
    await expect(t2.call('X', [])).rejects.toThrow('HTTP 400');
  });

  it('opens one event stream and registers each event name once', () => {
    const sources: FakeEventSource[] = [];
    const t = new HttpTransport(undefined, (url) => {
      const s = new FakeEventSource(url);
      sources.push(s);
      return s as unknown as EventSource;
    });
    const got: unknown[] = [];
    const off1 = t.listen('sensor-measurement', (items) => got.push(...items));
    off1();
    t.listen('sensor-measurement', (items) => got.push(...items));
    t.listen('recordings-changed', () => got.push('changed'));
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe('/bridge/events');
    expect(sources[0].listeners.get('sensor-measurement')).toHaveLength(1);
    sources[0].fire('sensor-measurement', '[{"serial":1}]');
    sources[0].fire('recordings-changed', '[]');
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    sources[0].fire('sensor-measurement', '{broken');
    spy.mockRestore();
    expect(got).toEqual([{ serial: 1 }, 'changed']);
  });
});

describe('service wrappers and subscribe', () => {
  afterEach(() => setTransport(null));

  it('converts results and event payloads', async () => {
    const handlers = new Map<string, (items: unknown[]) => void>();
    setTransport({
      call: async (method, args) => (method === 'GetRecording' && args[0] === 4 ? null : { id: args[0], start: '2026-01-01T00:00:00Z' }),
      listen: (name, h) => {
        handlers.set(name, h);
        return () => handlers.delete(name);
      },
    });
    await expect(GetRecording(4)).resolves.toBeNull();
    expect((await GetRecording(5))?.start).toBeInstanceOf(Date);

    const measurements: unknown[] = [];
    let changed = 0;
    const off = subscribe('sensor-measurement', (m) => measurements.push(m));
    subscribe('recordings-changed', () => changed++);
    handlers.get('sensor-measurement')!([{ serial: 3, hash: 'H', values: { '1': [{ value: 2, time: '2026-01-01T00:00:00Z' }] } }]);
    handlers.get('recordings-changed')!([]);
    expect(changed).toBe(1);
    expect(measurements).toHaveLength(1);
    expect((measurements[0] as { values: Record<number, { time: Date }[]> }).values[1][0].time).toBeInstanceOf(Date);
    off();
    expect(handlers.has('sensor-measurement')).toBe(false);
  });
});
