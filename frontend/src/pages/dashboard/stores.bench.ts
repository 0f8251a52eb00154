// Cost of the live data path: one second of measurement events from 32 sensors with 4 channels each
// into full 500-point buffers, and the trend lines of 8 widgets rebuilt from them.
// Run with `npm run bench`; figures go into the docs, never into tests.
import { bench, describe } from 'vitest';
import { applyMeasurement, SeriesStore, SERIES_MAX } from './stores';
import { channelKey } from '../../lib/sensors';

const SENSORS = 32;
const CHANNELS = 4;
const noFrames = { request: () => 0, cancel: () => {} };

function event(serial: number, t: number) {
  const values: Record<string, { value: number; time: Date }[]> = {};
  for (let c = 1; c <= CHANNELS; c++) values[c] = [{ value: Math.sin(t / 1000 + c), time: new Date(t) }];
  return { serial, hash: 'ABCDEFG', values };
}

function filledStore(): SeriesStore {
  const s = new SeriesStore(noFrames);
  for (let i = 0; i < SERIES_MAX; i++) for (let n = 1; n <= SENSORS; n++) applyMeasurement(s, event(n, i * 1000));
  return s;
}

describe('live data path', () => {
  const store = filledStore();
  let t = SERIES_MAX * 1000;

  bench('one second of events (32 sensors x 4 channels, full buffers)', () => {
    t += 1000;
    for (let n = 1; n <= SENSORS; n++) applyMeasurement(store, event(n, t));
  });

  bench('trend lines of 8 widgets with 4 channels each', () => {
    let points = 0;
    for (let w = 0; w < 8; w++) {
      for (let c = 1; c <= CHANNELS; c++) {
        const s = store.get(channelKey(w + 1, 'ABCDEFG', c));
        if (s) points += s.x.length;
      }
    }
    if (points === 0) throw new Error('no data');
  });
});
