import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FRAME_MS, frames } from './frame';

describe('frames', () => {
  let hidden = false;

  function setHidden(value: boolean) {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  }

  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  });

  afterEach(() => {
    vi.useRealTimers();
    // Back to jsdom's own getter on the prototype.
    delete (document as { hidden?: boolean }).hidden;
  });

  it('runs a request once, a frame later, without animation frames', () => {
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    const cb = vi.fn();
    frames.request(cb);
    vi.advanceTimersByTime(FRAME_MS - 1);
    expect(cb).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(10 * FRAME_MS);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(raf).not.toHaveBeenCalled();
    raf.mockRestore();
  });

  it('waits while the page is hidden and runs once it is shown', () => {
    setHidden(true);
    const cb = vi.fn();
    frames.request(cb);
    vi.advanceTimersByTime(60_000);
    setHidden(true); // another change that leaves it hidden
    vi.advanceTimersByTime(FRAME_MS);
    expect(cb).not.toHaveBeenCalled();
    setHidden(false);
    vi.advanceTimersByTime(FRAME_MS);
    expect(cb).toHaveBeenCalledTimes(1);
    setHidden(true);
    setHidden(false);
    vi.advanceTimersByTime(FRAME_MS);
    expect(cb).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['visible', false],
    ['hidden', true],
  ])('a cancelled request never runs (page %s)', (_name, startHidden) => {
    if (startHidden) setHidden(true);
    const cb = vi.fn();
    const other = vi.fn();
    const handle = frames.request(cb);
    frames.request(other);
    frames.cancel(handle);
    frames.cancel(handle); // twice is harmless
    setHidden(false);
    vi.advanceTimersByTime(FRAME_MS);
    expect(cb).not.toHaveBeenCalled();
    expect(other).toHaveBeenCalledTimes(1);
  });
});
