// A scripted back end for page tests: answers calls from a table of handlers and pushes events.
import { setTransport } from '../bridge';
import { EventHub } from '../bridge/transport';

export type Handler = (args: unknown[]) => unknown;

export function installFakeBridge(handlers: Record<string, Handler>) {
  const hub = new EventHub();
  const calls: { method: string; args: unknown[] }[] = [];
  setTransport({
    call: async (method, args) => {
      calls.push({ method, args });
      const h = handlers[method];
      if (!h) throw new Error(`unexpected call ${method}`);
      return h(args);
    },
    listen: (name, handler) => hub.add(name, handler).remove,
  });
  return {
    calls,
    callsOf: (method: string) => calls.filter((c) => c.method === method).map((c) => c.args),
    emit: (name: string, items: unknown[]) => hub.emit(name, items),
  };
}
