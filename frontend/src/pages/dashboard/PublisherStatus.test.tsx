import { describe, expect, it } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import { PublisherStatus, publisherText } from './PublisherStatus';
import { PUBLISHER_OFF, toPublisherStatus } from '../../api/mqtt';
import { installFakeBridge } from '../../testing/fakeBridge';

const status = (over: Record<string, unknown>) =>
  toPublisherStatus({ enabled: true, state: 'connected', broker: 'lab:1883', connected: true, backlog: 0, ...over });

describe('publisherText', () => {
  it.each([
    ['off', PUBLISHER_OFF, null],
    ['connected', status({}), 'MQTT: connected'],
    ['connected, catching up', status({ backlog: 1 }), 'MQTT: connected · 1 reading waiting'],
    [
      'outage',
      status({ state: 'waiting', connected: false, backlog: 120, last_error: 'broker lab:1883: Connection refused' }),
      'MQTT: not connected · 120 readings waiting · broker lab:1883: Connection refused',
    ],
    ['connecting', status({ state: 'connecting', connected: false }), 'MQTT: connecting'],
    [
      'unusable settings',
      toPublisherStatus({ enabled: false, state: 'error', last_error: 'mqtt.conf: line 2: unknown setting "hots"' }),
      'MQTT: settings unusable: mqtt.conf: line 2: unknown setting "hots"',
    ],
  ])('%s', (_name, s, text) => {
    expect(publisherText(s)).toBe(text);
  });
});

describe('PublisherStatus', () => {
  it('shows the status and follows pushed changes', async () => {
    const bridge = installFakeBridge({ GetMqttStatus: () => ({ enabled: true, state: 'connected', connected: true }) });
    render(<PublisherStatus />);
    await waitFor(() => expect(screen.getByTestId('mqtt-status').textContent).toBe('MQTT: connected'));
    act(() => bridge.emit('mqtt-status', [{ enabled: true, state: 'waiting', backlog: 3, last_error: 'lost' }]));
    expect(screen.getByTestId('mqtt-status').textContent).toBe('MQTT: not connected · 3 readings waiting · lost');
  });

  it('shows nothing when the back end has no publisher', async () => {
    const bridge = installFakeBridge({});
    render(<PublisherStatus />);
    await waitFor(() => expect(bridge.callsOf('GetMqttStatus')).toHaveLength(1));
    expect(screen.queryByTestId('mqtt-status')).toBeNull();
  });
});
