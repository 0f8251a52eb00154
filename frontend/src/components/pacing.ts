// Pacing of live chart redraws. A chart redraw costs far more than anything else on the dashboard, and
// every trend widget gets new data in the same display frame; redrawing them all at once makes one long
// task per second. Redraws are instead spread over the following frames, and a chart that is scrolled
// out of view is not redrawn at all until it comes back.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { FrameQueue } from '../lib/frame';

/** The queue shared by all live charts of a window. */
export const chartDrawQueue = new FrameQueue();

/**
 * Whether the element is in (or within `margin` of) the viewport. True until the first report, and
 * always true where the browser cannot tell.
 */
export function useInView(ref: RefObject<Element | null>, margin = '200px'): boolean {
  const [inView, setInView] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver !== 'function') return;
    const io = new IntersectionObserver(
      (entries) => {
        const last = entries[entries.length - 1];
        if (last) setInView(last.isIntersecting);
      },
      { rootMargin: margin },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [ref, margin]);
  return inView;
}

/**
 * How long after the end of its interval a change that came too soon is taken, when no later change
 * came first. A later change that comes after the interval is taken at once instead. Taking the early
 * change right at the end of the interval would take each change of a steady source (a sensor that reads
 * once a second) a frame later than the one before: the redraws would drift through the phases of the
 * page's other updates and meet them, and the web view repaints one rectangle around all that changed in
 * an update (a chart and a side bar value far apart make nearly the whole window).
 */
export const LATE_TAKE_MS = 250;

/**
 * Follows `value`, but takes each change over only when the draw queue gives this component its turn,
 * not sooner than `minIntervalMs` after the change taken before (see `LATE_TAKE_MS` for a change that
 * comes sooner), and not at all while `active` is false (the latest value is taken once it is true
 * again). The first value is shown at once.
 */
export function usePacedValue<T>(
  value: T,
  active: boolean,
  queue: FrameQueue = chartDrawQueue,
  minIntervalMs = 0,
): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const key = useRef<object>({});
  const lastTaken = useRef(-Infinity);

  useEffect(() => {
    if (!active || Object.is(shown, value)) return;
    const take = () => {
      lastTaken.current = Date.now();
      setShown(() => latest.current);
    };
    const wait = lastTaken.current + minIntervalMs - Date.now();
    if (wait <= 0) {
      queue.enqueue(key.current, take);
      return;
    }
    const k = key.current;
    const timer = setTimeout(() => queue.enqueue(k, take), wait + LATE_TAKE_MS);
    return () => clearTimeout(timer);
  }, [value, active, shown, queue, minIntervalMs]);

  useEffect(() => {
    const k = key.current;
    return () => queue.cancel(k);
  }, [queue]);

  useEffect(() => {
    if (!active) queue.cancel(key.current);
  }, [active, queue]);

  return shown;
}
