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

/**
 * Spreads keyed jobs over display frames: each frame runs queued jobs in order until `budgetMs` is used
 * up, and always at least one. Queuing a key that is already waiting replaces its job but keeps its
 * place, so a job that is re-queued on every update still gets its turn.
 */
export class FrameQueue {
  private jobs = new Map<unknown, () => void>();
  private handle: number | null = null;

  constructor(
    private scheduler: FrameScheduler = animationFrames,
    private budgetMs = 6,
    private now: () => number = () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  ) {}

  enqueue(key: unknown, job: () => void): void {
    this.jobs.set(key, job);
    this.schedule();
  }

  cancel(key: unknown): void {
    this.jobs.delete(key);
    if (this.jobs.size === 0 && this.handle !== null) {
      this.scheduler.cancel(this.handle);
      this.handle = null;
    }
  }

  get size(): number {
    return this.jobs.size;
  }

  private schedule(): void {
    if (this.handle !== null || this.jobs.size === 0) return;
    this.handle = this.scheduler.request(() => {
      this.handle = null;
      this.runFrame();
    });
  }

  private runFrame(): void {
    const start = this.now();
    do {
      const next = this.jobs.entries().next();
      if (next.done) break;
      const [key, job] = next.value;
      this.jobs.delete(key);
      try {
        job();
      } catch (err) {
        console.error('frame job failed', err);
      }
    } while (this.jobs.size > 0 && this.now() - start < this.budgetMs);
    this.schedule();
  }
}
