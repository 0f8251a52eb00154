// Notes of recordings and the alarms of sensors that dropped out of the running recording.
import { callBridge, listenBridge } from '../bridge';

export interface Note {
  id: number;
  recordingId: number;
  time: Date;
  text: string;
  /** "user", or "disconnect" / "reconnect" for the notes the program adds. */
  kind: string;
}

export interface SensorAlarm {
  serial: number;
  hash: string;
  name: string;
  since: Date;
  recordingId: number;
}

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const date = (v: unknown) => new Date(typeof v === 'string' ? v : 0);

export function toNote(v: unknown): Note {
  const o = obj(v);
  return { id: num(o.id), recordingId: num(o.recordingId), time: date(o.time), text: str(o.text), kind: str(o.kind) || 'user' };
}

export function toSensorAlarm(v: unknown): SensorAlarm {
  const o = obj(v);
  return { serial: num(o.serial), hash: str(o.hash), name: str(o.name), since: date(o.since), recordingId: num(o.recordingId) };
}

const list = (v: unknown) => (Array.isArray(v) ? v : []);

/** recordingId 0 names the running recording; no time means now. */
export async function AddNote(recordingId: number, text: string, time?: Date): Promise<Note> {
  return toNote(await callBridge('AddNote', [recordingId, text, time ? time.toISOString() : null]));
}
export async function GetNotes(recordingId: number): Promise<Note[]> {
  return list(await callBridge('GetNotes', [recordingId])).map(toNote);
}
export async function UpdateNote(noteId: number, text: string, time?: Date): Promise<Note> {
  return toNote(await callBridge('UpdateNote', [noteId, text, time ? time.toISOString() : null]));
}
export async function DeleteNote(noteId: number): Promise<void> {
  await callBridge('DeleteNote', [noteId]);
}
export async function GetAlarms(): Promise<SensorAlarm[]> {
  return list(await callBridge('GetAlarms')).map(toSensorAlarm);
}
export async function AcknowledgeAlarm(serial: number): Promise<void> {
  await callBridge('AcknowledgeAlarm', [serial]);
}

/** "sensor-alarms": the alarms still shown, after every change. */
export function onAlarms(handler: (alarms: SensorAlarm[]) => void): () => void {
  return listenBridge('sensor-alarms', (items) => handler(list(items[0]).map(toSensorAlarm)));
}
/** "notes-changed": the recording whose notes changed. */
export function onNotesChanged(handler: (recordingId: number) => void): () => void {
  return listenBridge('notes-changed', (items) => handler(num(obj(items[0]).recordingId)));
}
