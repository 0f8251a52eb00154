// Transport of the method-call bridge. The pages never know which host they run in: the desktop app
// (a WebKit message handler, answers and events evaluated back into the page) or a browser against the
// dev server (HTTP POST for calls, Server-Sent Events for events).

export type EventItemsHandler = (items: unknown[]) => void;

export interface Transport {
  /** Calls a service method; resolves with its result or rejects with the service's error. */
  call(method: string, args: unknown[]): Promise<unknown>;
  /** Listens to one named event; returns the function that stops listening. */
  listen(name: string, handler: EventItemsHandler): () => void;
}

/** What the host answers to one call: `{result}` or `{error: "text"}`. */
export function settleAnswer(answer: unknown): unknown {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) {
    throw new Error('invalid bridge answer');
  }
  const a = answer as { result?: unknown; error?: unknown };
  if (a.error !== undefined && a.error !== null) {
    throw new Error(typeof a.error === 'string' ? a.error : JSON.stringify(a.error));
  }
  return a.result === undefined ? null : a.result;
}

/** Keeps the handlers of named events; shared by every transport. */
export class EventHub {
  private handlers = new Map<string, Set<EventItemsHandler>>();

  add(name: string, handler: EventItemsHandler): { first: boolean; remove: () => void } {
    let set = this.handlers.get(name);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    return {
      first,
      remove: () => {
        const s = this.handlers.get(name);
        if (!s) return;
        s.delete(handler);
        if (s.size === 0) this.handlers.delete(name);
      },
    };
  }

  emit(name: string, items: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    const list = Array.isArray(items) ? items : items === undefined || items === null ? [] : [items];
    // A copy, so a handler may unsubscribe while the event is delivered.
    for (const h of [...set]) {
      try {
        h(list);
      } catch (err) {
        console.error(`handler of event "${name}" failed`, err);
      }
    }
  }
}

interface WebkitHandler {
  postMessage(message: string): void;
}

interface HostHooks {
  reply(id: number, answer: unknown): void;
  event(name: string, items: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarnBridge?: WebkitHandler } };
    __tarnBridge?: HostHooks;
  }
}

export function webkitHandler(win: Window): WebkitHandler | undefined {
  return win.webkit?.messageHandlers?.tarnBridge;
}

/** The desktop app: calls go through the WebKit message handler, answers and events come back through
 * `window.__tarnBridge`, which this transport installs. */
export class WebkitTransport implements Transport {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private hub = new EventHub();

  constructor(
    private handler: WebkitHandler,
    win: Window,
  ) {
    win.__tarnBridge = {
      reply: (id, answer) => this.reply(id, answer),
      event: (name, items) => this.hub.emit(name, items),
    };
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.handler.postMessage(JSON.stringify({ id, method, args }));
      } catch (err) {
        this.pending.delete(id);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  }

  listen(name: string, handler: EventItemsHandler): () => void {
    return this.hub.add(name, handler).remove;
  }

  private reply(id: number, answer: unknown): void {
    const p = this.pending.get(id);
    if (!p) return; // unknown or already answered: a late duplicate must not resolve anything else
    this.pending.delete(id);
    try {
      p.resolve(settleAnswer(answer));
    } catch (err) {
      p.reject(err as Error);
    }
  }
}

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;
type EventSourceFactory = (url: string) => EventSource;

/** Browser mode: the dev server on the same origin. */
export class HttpTransport implements Transport {
  private hub = new EventHub();
  private source: EventSource | null = null;
  private sourceNames = new Set<string>();

  constructor(
    private fetchFn: FetchFn = (i, init) => fetch(i, init),
    private openEvents: EventSourceFactory = (url) => new EventSource(url),
    private base = '',
  ) {}

  async call(method: string, args: unknown[]): Promise<unknown> {
    const res = await this.fetchFn(`${this.base}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    });
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      throw new Error(`bridge call ${method}: HTTP ${res.status}`);
    }
    return settleAnswer(body);
  }

  listen(name: string, handler: EventItemsHandler): () => void {
    const { remove } = this.hub.add(name, handler);
    if (!this.sourceNames.has(name)) {
      this.sourceNames.add(name);
      // EventSource only delivers named events to listeners of that name.
      this.events().addEventListener(name, (ev) => {
        let items: unknown;
        try {
          items = JSON.parse((ev as MessageEvent<string>).data ?? '[]');
        } catch {
          console.error(`event "${name}" carried invalid JSON`);
          return;
        }
        this.hub.emit(name, items);
      });
    }
    return remove;
  }

  private events(): EventSource {
    if (!this.source) this.source = this.openEvents(`${this.base}/bridge/events`);
    return this.source;
  }
}
