// The export dialog's options, remembered between exports (in this page's local storage).
export interface ExportOptions {
  time: 'utc' | 'local';
  /** ";" between fields and "," as decimal mark, for spreadsheets in such locales. */
  decimalComma: boolean;
  metadata: 'none' | 'comments' | 'sidecar';
  notes: boolean;
}

export const DEFAULT_EXPORT_OPTIONS: ExportOptions = { time: 'utc', decimalComma: false, metadata: 'none', notes: false };
const KEY = 'tarn.exportOptions';

export function loadExportOptions(): ExportOptions {
  try {
    const raw = JSON.parse(window.localStorage.getItem(KEY) ?? '{}') as Partial<ExportOptions>;
    return {
      time: raw.time === 'local' ? 'local' : 'utc',
      decimalComma: raw.decimalComma === true,
      metadata: raw.metadata === 'comments' || raw.metadata === 'sidecar' ? raw.metadata : 'none',
      notes: raw.notes === true,
    };
  } catch {
    return { ...DEFAULT_EXPORT_OPTIONS };
  }
}

export function saveExportOptions(o: ExportOptions): void {
  try {
    window.localStorage.setItem(KEY, JSON.stringify(o));
  } catch {
    // storage full or refused: the options last for this page only
  }
}

/**
 * The options argument of ExportRecordingCSV: undefined for the plain export (so the call is the same
 * as before options existed), else only what differs from the defaults, plus the range when given.
 */
export function exportOptionsArg(o: ExportOptions, range?: { from: Date; to: Date }): Record<string, unknown> | undefined {
  const arg: Record<string, unknown> = {};
  if (o.time !== 'utc') arg.time = o.time;
  if (o.decimalComma) arg.decimalComma = true;
  if (o.metadata !== 'none') arg.metadata = o.metadata;
  if (o.notes) arg.notes = true;
  if (range) {
    arg.from = range.from.toISOString();
    arg.to = range.to.toISOString();
  }
  return Object.keys(arg).length ? arg : undefined;
}
