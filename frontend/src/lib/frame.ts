// Coalescing of work to one run per display frame.

export type FrameScheduler = {
  request: (cb: () => void) => number;
  cancel: (handle: number) => void;
};

export const animationFrames: FrameScheduler = {
  request: (cb) =>
    typeof requestAnimationFrame === 'function'
      ? requestAnimationFrame(() => cb())
      : (setTimeout(cb, 16) as unknown as number),
  cancel: (h) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(h) : clearTimeout(h)),
};

/** Runs the latest requested callback once in the next frame; a pending request is replaced. */
export class FrameCoalescer {
  private handle: number | null = null;

  constructor(private scheduler: FrameScheduler = animationFrames) {}

  request(cb: () => void): void {
    if (this.handle !== null) this.scheduler.cancel(this.handle);
    this.handle = this.scheduler.request(() => {
      this.handle = null;
      cb();
    });
  }

  cancel(): void {
    if (this.handle !== null) this.scheduler.cancel(this.handle);
    this.handle = null;
  }

  get pending(): boolean {
    return this.handle !== null;
  }
}
