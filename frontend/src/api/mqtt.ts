// The MQTT publisher's status as the back end reports it (bridge method "GetMqttStatus", event
// "mqtt-status"). Back ends without a publisher do not know the method; callers treat that as "off".
import { callBridge, listenBridge } from '../bridge';

export interface PublisherStatus {
  enabled: boolean;
  /** "off", "connecting", "connected", "waiting" (to reconnect) or "error" (unusable settings). */
  state: string;
  broker: string;
  connected: boolean;
  /** Stored readings waiting to be sent after an outage. */
  backlog: number;
  lastError: string;
}

export const PUBLISHER_OFF: PublisherStatus = {
  enabled: false,
  state: 'off',
  broker: '',
  connected: false,
  backlog: 0,
  lastError: '',
};

export function toPublisherStatus(v: unknown): PublisherStatus {
  if (!v || typeof v !== 'object') return PUBLISHER_OFF;
  const o = v as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  return {
    enabled: o.enabled === true,
    state: str(o.state) || 'off',
    broker: str(o.broker),
    connected: o.connected === true,
    backlog: num(o.backlog),
    lastError: str(o.last_error),
  };
}

export async function GetMqttStatus(): Promise<PublisherStatus> {
  return toPublisherStatus(await callBridge('GetMqttStatus'));
}

/** Calls the handler with every status the back end pushes; returns the function that stops it. */
export function onMqttStatus(handler: (s: PublisherStatus) => void): () => void {
  return listenBridge('mqtt-status', (items) => {
    for (const item of items) handler(toPublisherStatus(item));
  });
}
