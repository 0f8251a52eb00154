import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULT_EXPORT_OPTIONS, exportOptionsArg, loadExportOptions, saveExportOptions } from './exportOptions';

afterEach(() => window.localStorage.clear());

describe('export options', () => {
  it('are remembered, and stored nonsense falls back to the defaults', () => {
    expect(loadExportOptions()).toEqual(DEFAULT_EXPORT_OPTIONS);
    const chosen = { time: 'local', decimalComma: true, metadata: 'sidecar', notes: true } as const;
    saveExportOptions(chosen);
    expect(loadExportOptions()).toEqual(chosen);
    window.localStorage.setItem('tarn.exportOptions', '{"time":"mars","metadata":7,"notes":"yes"');
    expect(loadExportOptions()).toEqual(DEFAULT_EXPORT_OPTIONS);
    window.localStorage.setItem('tarn.exportOptions', '{"time":"mars","metadata":7,"notes":"yes"}');
    expect(loadExportOptions()).toEqual(DEFAULT_EXPORT_OPTIONS);
  });

  it('send nothing for the plain export, else what differs and the range', () => {
    expect(exportOptionsArg(DEFAULT_EXPORT_OPTIONS)).toBeUndefined();
    expect(exportOptionsArg({ ...DEFAULT_EXPORT_OPTIONS, decimalComma: true })).toEqual({ decimalComma: true });
    const range = { from: new Date('2026-10-25T01:00:00Z'), to: new Date('2026-10-25T01:00:30Z') };
    expect(exportOptionsArg(DEFAULT_EXPORT_OPTIONS, range)).toEqual({ from: '2026-10-25T01:00:00.000Z', to: '2026-10-25T01:00:30.000Z' });
  });
});
