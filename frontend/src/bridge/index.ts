// The page's one bridge to the back end. Importing this module installs the host hooks
// (`window.__tarnBridge`) at once, so the desktop app can answer and push events as soon as the
// page's code runs.
import { HttpTransport, WebkitTransport, webkitHandler, type Transport } from './transport';

let transport: Transport | null = null;

/** The `?mock` flag: null when absent, else its number of load sensors (0 = the sample sensors). */
function mockFlag(): number | null {
  try {
    const params = new URLSearchParams(window.location.search);
    if (!params.has('mock')) return null;
    const n = Number(params.get('mock'));
    return Number.isInteger(n) && n > 0 ? Math.min(n, 256) : 0;
  } catch {
    return null;
  }
}

function chooseTransport(): Transport {
  const handler = typeof window !== 'undefined' ? webkitHandler(window) : undefined;
  if (handler) return new WebkitTransport(handler, window);
  return new HttpTransport();
}

/** The transport in use; the in-page mock is only chosen by the `?mock` flag (or by tests). */
export function getTransport(): Transport {
  if (!transport) transport = chooseTransport();
  return transport;
}

/** Replaces the transport (tests and the `?mock` flag). */
export function setTransport(t: Transport | null): void {
  transport = t;
}

export function callBridge(method: string, args: unknown[] = []): Promise<unknown> {
  return getTransport().call(method, args);
}

export function listenBridge(name: string, handler: (items: unknown[]) => void): () => void {
  return getTransport().listen(name, handler);
}

/** Sets up the transport; with `?mock` the in-page simulated back end is loaded first. */
export async function initBridge(): Promise<void> {
  const mock = mockFlag();
  if (mock !== null) {
    const { MockTransport } = await import('./mock');
    setTransport(new MockTransport(mock));
    return;
  }
  getTransport();
}

// Install the desktop hooks as early as possible.
if (typeof window !== 'undefined' && webkitHandler(window)) getTransport();
