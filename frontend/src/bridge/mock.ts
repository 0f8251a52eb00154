// An in-page stand-in for the back end, chosen only by the `?mock` flag (previews and screenshots
// without a running host). It answers the service's methods with plausible data and emits a measurement
// per sensor every second.
import { EventHub, type EventItemsHandler, type Transport } from './transport';

interface MockChannel {
  nb: number;
  name: string;
  unit: string;
  fmt: string;
  base: number;
  swing: number;
}

interface MockDevice {
  serial: number;
  hash: string;
  name: string;
  online: boolean;
  address: string;
  channels: MockChannel[];
}

interface MockRecording {
  id: number;
  name: string;
  start: number;
  end?: number;
  properties: Record<string, unknown>;
}

const climate = (): MockChannel[] => [
  { nb: 1, name: 'Temperature', unit: '°C', fmt: '%.1f', base: 21.5, swing: 1.2 },
  { nb: 2, name: 'Humidity', unit: '%RH', fmt: '%.0f', base: 44, swing: 4 },
];

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/**
 * Min/max-preserving reduction to about `maxPoints` points: the values are cut into maxPoints / 2 runs of
 * equal length and each run gives its smallest and its largest value, in time order. Fewer values than
 * maxPoints come back whole.
 */
export function reduceMinMax<T>(time: readonly T[], value: readonly number[], maxPoints: number): { time: T[]; value: number[] } {
  const n = Math.min(time.length, value.length);
  if (!Number.isFinite(maxPoints) || maxPoints <= 0 || n <= maxPoints) {
    return { time: time.slice(0, n), value: value.slice(0, n) };
  }
  const buckets = Math.max(1, Math.floor(maxPoints / 2));
  const outT: T[] = [];
  const outV: number[] = [];
  for (let b = 0; b < buckets; b++) {
    const lo = Math.floor((b * n) / buckets);
    const hi = Math.floor(((b + 1) * n) / buckets);
    if (hi <= lo) continue;
    let iMin = lo;
    let iMax = lo;
    for (let i = lo + 1; i < hi; i++) {
      if (value[i] < value[iMin]) iMin = i;
      if (value[i] > value[iMax]) iMax = i;
    }
    for (const i of iMin === iMax ? [iMin] : [Math.min(iMin, iMax), Math.max(iMin, iMax)]) {
      outT.push(time[i]);
      outV.push(value[i]);
    }
  }
  return { time: outT, value: outV };
}

export class MockTransport implements Transport {
  private hub = new EventHub();
  private devices: MockDevice[] = [
    { serial: 12001, hash: 'K3X7QPA', name: 'Kv2-QZT Climate', online: true, address: 'TarnHub SN1234 - 3', channels: climate() },
    {
      serial: 12002,
      hash: 'M4Z2RTB',
      name: 'Kv2-QZG Air Quality',
      online: true,
      address: '/dev/hidraw3',
      channels: [
        { nb: 1, name: 'CO2', unit: 'ppm', fmt: '%d', base: 620, swing: 80 },
        { nb: 2, name: 'Temperature', unit: '°C', fmt: '%.2f', base: 22.4, swing: 0.6 },
        { nb: 3, name: 'Pressure', unit: 'hPa', fmt: '%.1f', base: 1013, swing: 2 },
      ],
    },
    {
      serial: 12003,
      hash: 'P9L5WCD',
      name: 'Kv2 Probe',
      online: true,
      address: 'TarnHub SN1234 - 4',
      // Small values around zero, for the charts' value labels.
      channels: [...climate(), { nb: 3, name: 'Zero offset', unit: 'V', fmt: '%+.4f', base: -0.0112, swing: 0.0006 }],
    },
    { serial: 11877, hash: 'Q2B8NVE', name: 'Kv2-QZT Climate', online: false, address: '', channels: climate() },
  ];
  private recordings: MockRecording[];
  private activeId: number | null = null;
  private nextRecId = 4;
  private tick = 0;
  private dashboard: unknown;
  private notes: { id: number; recordingId: number; time: string; text: string; kind: string }[] = [];
  private nextNoteId = 1;

  /** `sensors` > 0 replaces the sample sensors by that many four-channel sensors (load checks). */
  constructor(sensors = 0, private periodMs = 1000) {
    const now = Date.now();
    if (sensors > 0) {
      this.devices = Array.from({ length: sensors }, (_, i) => ({
        serial: 20001 + i,
        hash: 'LOAD' + String(i).padStart(3, '0'),
        name: `Load sensor ${i + 1}`,
        online: true,
        address: `TarnHub SN${1000 + Math.floor(i / 16)} - ${(i % 16) + 1}`,
        channels: [
          ...climate(),
          { nb: 3, name: 'CO2', unit: 'ppm', fmt: '%d', base: 600, swing: 90 },
          { nb: 4, name: 'Pressure', unit: 'hPa', fmt: '%.1f', base: 1010, swing: 3 },
        ],
      }));
    }
    // Spans from seconds to weeks, for the charts' time axes.
    this.recordings = [
      { id: 6, name: 'Short burst', start: now - 3600e3, end: now - 3600e3 + 4.5e3, properties: {} },
      { id: 3, name: 'Cold room soak', start: now - 3 * 3600e3, end: now - 3600e3 + 61e3, properties: { description: 'Door closed, compressor on.' } },
      { id: 2, name: '', start: now - 26 * 3600e3, end: now - 25.9 * 3600e3, properties: {} },
      { id: 5, name: 'Overnight run', start: now - 40 * 3600e3, end: now - 10 * 3600e3, properties: {} },
      { id: 1, name: 'Lab baseline', start: now - 50 * 3600e3, end: now - 49 * 3600e3, properties: {} },
      { id: 4, name: 'Two-week field test', start: now - 20 * 86400e3, end: now - 6 * 86400e3, properties: {} },
    ];
    this.nextRecId = 7;
    // The sample sensors come with a ready-made dashboard, the load sensors with an empty one.
    this.dashboard = sensors > 0 ? { version: 1, widgets: [] } : this.readyMadeDashboard();
    if (typeof window !== 'undefined') {
      window.setInterval(() => this.emitReadings(), this.periodMs);
    }
  }

  listen(name: string, handler: EventItemsHandler): () => void {
    return this.hub.add(name, handler).remove;
  }

  async call(method: string, args: unknown[]): Promise<unknown> {
    await new Promise((r) => setTimeout(r, 15));
    switch (method) {
      case 'AppVersion':
        return 'v1.0.0-mock';
      case 'GetDevices':
        return this.devices.map((d) => this.sensorDevice(d));
      case 'GetRecordingState': {
        const rec = this.recordings.find((r) => r.id === this.activeId);
        return rec ? { active: true, recording: this.entry(rec) } : { active: false };
      }
      case 'GetRecordings':
        return this.recordings.map((r) => this.entry(r));
      case 'GetRecording': {
        const rec = this.recordings.find((r) => r.id === Number(args[0]));
        return rec ? this.entry(rec) : null;
      }
      case 'GetRecordingSensors':
        return this.recordings.some((r) => r.id === Number(args[0]))
          ? this.devices.slice(0, 3).map((d) => ({ name: d.name, serial: d.serial, hash: d.hash, number_of_samples: 3600 }))
          : [];
      case 'GetValues':
        return this.values(args);
      case 'GetValuesReduced': {
        const all = this.values(args);
        return reduceMinMax(all.time, all.value, Number(args[5]));
      }
      case 'GetRecordingValues':
      case 'GetRecordingValuesReduced': {
        // Only the recording's own values: its span, whatever span is asked for.
        const rec = this.recordings.find((r) => r.id === Number(args[0]));
        if (!rec) return { time: [], value: [] };
        const end = rec.end ?? Date.now();
        const from = Math.max(rec.start, args[4] ? Date.parse(String(args[4])) : rec.start);
        const to = Math.min(end, args[5] ? Date.parse(String(args[5])) : end);
        if (!(from <= to)) return { time: [], value: [] };
        const all = this.values([args[1], args[2], args[3], new Date(from).toISOString(), new Date(to).toISOString()]);
        return method === 'GetRecordingValues' ? all : reduceMinMax(all.time, all.value, Number(args[6]));
      }
      case 'GetDashboard':
        return this.dashboard;
      case 'SaveDashboard':
        this.dashboard = args[0];
        return null;
      case 'StartRecording': {
        if (this.activeId !== null) throw new Error('recording already active');
        const d = new Date();
        const name =
          String(args[0] ?? '') ||
          `Recording ${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
        const rec: MockRecording = { id: this.nextRecId++, name, start: Date.now(), properties: (args[1] as Record<string, unknown>) ?? {} };
        this.recordings.unshift(rec);
        this.activeId = rec.id;
        this.hub.emit('recordings-changed', []);
        return this.entry(rec);
      }
      case 'StopRecording': {
        const rec = this.recordings.find((r) => r.id === this.activeId);
        this.activeId = null;
        if (rec) rec.end = Date.now();
        this.hub.emit('recordings-changed', []);
        return rec ? this.entry(rec) : null;
      }
      case 'DeleteRecording': {
        const id = Number(args[0]);
        if (id <= 0) throw new Error('recording id must be positive');
        if (id === this.activeId) throw new Error('cannot delete active recording');
        this.recordings = this.recordings.filter((r) => r.id !== id);
        this.hub.emit('recordings-changed', []);
        return null;
      }
      case 'DeactivateDevice': {
        const serial = Number(args[0]);
        if (!serial) throw new Error('serial must be positive');
        const d = this.devices.find((x) => x.serial === serial);
        this.devices = this.devices.filter((x) => x.serial !== serial);
        if (d) this.hub.emit('sensor-device-removed', [{ type: 'removed', serial, hash: d.hash, online: false }]);
        return null;
      }
      case 'ShowRecordWindow':
        window.open('#/records' + window.location.search, '_blank');
        return null;
      case 'SaveFileDialog': {
        const opts = (args[0] ?? {}) as { defaultFilename?: string };
        return `exports/${opts.defaultFilename ?? 'recording.csv'}`;
      }
      case 'ExportRecordingCSV':
        return null;
      case 'GetAlarms':
        return [];
      case 'AcknowledgeAlarm':
        return null;
      case 'AddNote': {
        const recordingId = Number(args[0]) || this.activeId;
        if (!recordingId) throw new Error('no recording is running');
        const text = String(args[1] ?? '').trim();
        if (!text) throw new Error('note text is empty');
        const note = { id: this.nextNoteId++, recordingId, time: String(args[2] ?? new Date().toISOString()), text, kind: 'user' };
        this.notes.push(note);
        this.hub.emit('notes-changed', [{ recordingId }]);
        return note;
      }
      case 'GetNotes':
        return this.notes
          .filter((n) => n.recordingId === Number(args[0]))
          .sort((a, b) => Date.parse(a.time) - Date.parse(b.time));
      case 'UpdateNote': {
        const note = this.notes.find((n) => n.id === Number(args[0]));
        if (!note) throw new Error(`note ${String(args[0])} not found`);
        note.text = String(args[1] ?? '').trim() || note.text;
        if (args[2]) note.time = String(args[2]);
        this.hub.emit('notes-changed', [{ recordingId: note.recordingId }]);
        return note;
      }
      case 'DeleteNote': {
        const note = this.notes.find((n) => n.id === Number(args[0]));
        if (!note) throw new Error(`note ${String(args[0])} not found`);
        this.notes = this.notes.filter((n) => n !== note);
        this.hub.emit('notes-changed', [{ recordingId: note.recordingId }]);
        return null;
      }
      default:
        throw new Error(`unknown method ${method}`);
    }
  }

  /** A few value tiles and two trends over the first sensors, as demo mode starts with. */
  private readyMadeDashboard() {
    const ref = (d: MockDevice, nb: number) => ({ sensorId: d.serial, sensorHash: d.hash, channel: nb });
    const online = this.devices.filter((d) => d.online);
    const widgets: unknown[] = [];
    online.slice(0, 3).forEach((d, i) => {
      widgets.push({ id: `value-0-000${i}`, type: 'value', ...ref(d, 1), channels: [ref(d, 1)], layout: { x: 2 * i, y: 0, w: 2, h: 5 } });
    });
    const first = online[0];
    if (first) {
      const chans = first.channels.map((c) => ref(first, c.nb));
      widgets.push({ id: 'trend-0-0001', type: 'trend', ...chans[0], channels: chans, layout: { x: 0, y: 5, w: 5, h: 10 } });
      const ones = online.slice(0, 3).map((d) => ref(d, 1));
      widgets.push({ id: 'trend-0-0002', type: 'trend', ...ones[0], channels: ones, layout: { x: 5, y: 5, w: 5, h: 10 } });
    }
    return { version: 1, widgets };
  }

  private sensorDevice(d: MockDevice) {
    return {
      serial: d.serial,
      hash: d.hash,
      online: d.online,
      ...(d.address ? { address: d.address } : {}),
      properties: {
        serial: d.serial,
        hash: d.hash,
        name: d.name,
        sw_vers: 'v1.4 (mock)',
        channels: Object.fromEntries(d.channels.map((c) => [String(c.nb), { nb: c.nb, name: c.name, unit: c.unit, fmt: c.fmt }])),
      },
    };
  }

  private entry(r: MockRecording) {
    return {
      id: r.id,
      name: r.name,
      start: new Date(r.start).toISOString(),
      ...(r.end ? { end: new Date(r.end).toISOString() } : {}),
      properties: r.properties,
    };
  }

  private signal(c: MockChannel, serial: number, t: number): number {
    const phase = (serial % 97) / 7 + c.nb;
    return c.base + c.swing * Math.sin(t / 90000 + phase) + (c.swing / 6) * Math.sin(t / 7000 + phase * 3);
  }

  private values(args: unknown[]) {
    const [serial, , channel, from, to] = args as [number, string, number, string | null, string | null];
    const dev = this.devices.find((d) => d.serial === serial);
    const ch = dev?.channels.find((c) => c.nb === channel) ?? { ...climate()[0], nb: channel };
    // One stored value per second, as a sensor records; whole seconds, so a zoomed read meets the same
    // points as the whole one.
    const start = Math.ceil((from ? Date.parse(from) : Date.now() - 3600e3) / 1000) * 1000;
    const end = to ? Date.parse(to) : Date.now();
    const step = Math.max(1000, Math.ceil((end - start) / 200000 / 1000) * 1000);
    const time: string[] = [];
    const value: number[] = [];
    for (let t = start; t <= end; t += step) {
      time.push(new Date(t).toISOString());
      value.push(Math.round(this.signal(ch, serial, t) * 1e6) / 1e6);
    }
    return { time, value };
  }

  private emitReadings(): void {
    this.tick++;
    const now = Date.now();
    for (const d of this.devices) {
      if (!d.online) continue;
      const values: Record<string, { value: number; time: string }[]> = {};
      for (const c of d.channels) {
        values[String(c.nb)] = [{ value: Math.round(this.signal(c, d.serial, now) * 1000) / 1000, time: new Date(now).toISOString() }];
      }
      this.hub.emit('sensor-measurement', [{ serial: d.serial, hash: d.hash, values }]);
    }
  }
}
