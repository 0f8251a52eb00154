import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { FrameQueue, type FrameScheduler } from '../lib/frame';
import { LATE_TAKE_MS, usePacedValue } from './pacing';
import { boxSize, sameSize, sizedLayout } from './chartSize';
import { TREND_REDRAW_MS } from '../pages/dashboard/Widgets';

/** A frame scheduler driven by hand: `frame()` runs the callbacks requested so far. */
function manualFrames() {
  let pending = new Map<number, () => void>();
  let next = 1;
  const scheduler: FrameScheduler = {
    request: (cb) => {
      pending.set(next, cb);
      return next++;
    },
    cancel: (h) => void pending.delete(h),
  };
  return {
    scheduler,
    frame() {
      const now = pending;
      pending = new Map();
      now.forEach((cb) => cb());
    },
    get waiting() {
      return pending.size;
    },
  };
}

describe('FrameQueue', () => {
  it('runs one job per frame when each uses up the budget, in order, keeping a re-queued job in place', () => {
    const frames = manualFrames();
    let clock = 0;
    const q = new FrameQueue(frames.scheduler, 6, () => clock);
    const ran: string[] = [];
    const job = (name: string) => () => {
      ran.push(name);
      clock += 10;
    };
    q.enqueue('a', job('a1'));
    q.enqueue('b', job('b'));
    q.enqueue('a', job('a2')); // replaces a1, stays first
    expect(frames.waiting).toBe(1);
    frames.frame();
    expect(ran).toEqual(['a2']);
    frames.frame();
    expect(ran).toEqual(['a2', 'b']);
    expect(q.size).toBe(0);
    expect(frames.waiting).toBe(0);
  });

  it('runs several cheap jobs in one frame, survives a failing job and forgets cancelled ones', () => {
    const frames = manualFrames();
    const q = new FrameQueue(frames.scheduler, 6, () => 0);
    const ran: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    q.enqueue(1, () => ran.push('one'));
    q.enqueue(2, () => {
      throw new Error('boom');
    });
    q.enqueue(3, () => ran.push('three'));
    q.enqueue(4, () => ran.push('four'));
    q.cancel(4);
    frames.frame();
    expect(ran).toEqual(['one', 'three']);
    expect(console.error).toHaveBeenCalledWith('frame job failed', expect.any(Error));
    q.enqueue(5, () => ran.push('five'));
    q.cancel(5);
    expect(frames.waiting).toBe(0);
  });
});

function Paced({ value, active, queue, interval }: { value: number; active: boolean; queue: FrameQueue; interval?: number }) {
  return <div data-testid="shown">{usePacedValue(value, active, queue, interval)}</div>;
}

describe('usePacedValue', () => {
  it('shows the first value at once and later ones on its turn, not while inactive', () => {
    const frames = manualFrames();
    const queue = new FrameQueue(frames.scheduler);
    const shown = () => screen.getByTestId('shown').textContent;
    const { rerender, unmount } = render(<Paced value={1} active queue={queue} />);
    expect(shown()).toBe('1');

    rerender(<Paced value={2} active queue={queue} />);
    rerender(<Paced value={3} active queue={queue} />);
    expect(shown()).toBe('1');
    act(() => frames.frame());
    expect(shown()).toBe('3');

    // Out of view: changes wait, and the latest is taken once it is back.
    rerender(<Paced value={4} active={false} queue={queue} />);
    rerender(<Paced value={5} active={false} queue={queue} />);
    act(() => frames.frame());
    expect(shown()).toBe('3');
    expect(queue.size).toBe(0);
    rerender(<Paced value={5} active queue={queue} />);
    act(() => frames.frame());
    expect(shown()).toBe('5');

    rerender(<Paced value={6} active queue={queue} />);
    expect(queue.size).toBe(1);
    unmount();
    expect(queue.size).toBe(0);
  });
});

describe('chart sizing', () => {
  it.each([
    [300.7, 220.2, { width: 300, height: 220 }],
    [0, 220, null],
    [300, -1, null],
    [Number.NaN, 10, null],
  ])('a box of %s x %s measures %j', (w, h, want) => {
    expect(boxSize(w, h)).toEqual(want);
  });

  it('compares sizes and puts the size into a copy of the layout', () => {
    expect(sameSize({ width: 1, height: 2 }, { width: 1, height: 2 })).toBe(true);
    expect(sameSize({ width: 1, height: 2 }, null)).toBe(false);
    const layout = { autosize: true, margin: { l: 1 } };
    expect(sizedLayout(layout, { width: 400, height: 250 })).toEqual({ autosize: false, width: 400, height: 250, margin: { l: 1 } });
    expect(layout.autosize).toBe(true);
  });
});

describe('usePacedValue with an interval', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  /** Frames driven by hand, a queue over them, and what the paced component shows. */
  function pacedFixture() {
    const frames = manualFrames();
    return { frames, queue: new FrameQueue(frames.scheduler), shown: () => screen.getByTestId('shown').textContent };
  }

  it('takes a change no sooner than the interval after the one before; a lone early one a little late', () => {
    const { frames, queue, shown } = pacedFixture();
    const { rerender } = render(<Paced value={1} active queue={queue} interval={1000} />);
    rerender(<Paced value={2} active queue={queue} interval={1000} />);
    act(() => frames.frame());
    expect(shown()).toBe('2'); // nothing taken before: at once

    act(() => void vi.advanceTimersByTime(300));
    rerender(<Paced value={3} active queue={queue} interval={1000} />);
    act(() => void vi.advanceTimersByTime(300));
    rerender(<Paced value={4} active queue={queue} interval={1000} />);
    act(() => frames.frame());
    expect(shown()).toBe('2');
    act(() => void vi.advanceTimersByTime(400 + LATE_TAKE_MS - 1));
    act(() => frames.frame());
    expect(shown()).toBe('2');
    act(() => void vi.advanceTimersByTime(1));
    act(() => frames.frame());
    expect(shown()).toBe('4');

    // An early change followed by one after the interval: the later one is taken at once.
    act(() => void vi.advanceTimersByTime(500));
    rerender(<Paced value={5} active queue={queue} interval={1000} />);
    act(() => void vi.advanceTimersByTime(600));
    rerender(<Paced value={6} active queue={queue} interval={1000} />);
    act(() => frames.frame());
    expect(shown()).toBe('6');
  });

  it('keeps a live trend in step with sensors that read once a second: each reading drawn in the next frame', () => {
    const { frames, queue, shown } = pacedFixture();
    const interval = TREND_REDRAW_MS;
    const { rerender } = render(<Paced value={0} active queue={queue} interval={interval} />);
    // Each frame comes 16 ms after the reading; a chart that waited for its interval to end would
    // draw a frame later each second than the second before.
    for (let v = 1; v <= 30; v++) {
      act(() => void vi.advanceTimersByTime(1000 - 16));
      rerender(<Paced value={v} active queue={queue} interval={interval} />);
      expect(queue.size).toBe(1);
      act(() => void vi.advanceTimersByTime(16));
      act(() => frames.frame());
      expect(shown()).toBe(String(v));
    }
  });
});
