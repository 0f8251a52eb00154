// Coalescing of work to one run per display frame.

export type FrameScheduler = {
  request: (cb: () => void) => number;
  cancel: (handle: number) => void;
};

/** About one display frame at 60 Hz. */
export const FRAME_MS = 16;

const waiting = new Map<number, () => void>();
let lastHandle = 0;

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.hidden === true;
}

/**
 * The next frame, on a timer: `cb` runs about one frame later, and while the page is hidden not
 * before it is shown again (as animation frames would). Animation frames are not used because in the
 * desktop web view every requested one keeps the window's display link ticking at 60 Hz for about
 * 0.4 s; updates four times a second kept it ticking for good, with the web process woken each time.
 * A timer paints the same changes once, without the ticking.
 */
export const frames: FrameScheduler = {
  request: (cb) => {
    const handle = ++lastHandle;
    const run = () => {
      waiting.delete(handle);
      cb();
    };
    const arm = () => {
      const timer = setTimeout(run, FRAME_MS);
      waiting.set(handle, () => clearTimeout(timer));
    };
    if (pageHidden()) {
      const onVisible = () => {
        if (pageHidden()) return;
        document.removeEventListener('visibilitychange', onVisible);
        arm();
      };
      document.addEventListener('visibilitychange', onVisible);
      waiting.set(handle, () => document.removeEventListener('visibilitychange', onVisible));
    } else {
      arm();
    }
    return handle;
  },
  cancel: (handle) => {
    waiting.get(handle)?.();
    waiting.delete(handle);
  },
};

/** Runs the latest requested callback once in the next frame; a pending request is replaced. */
export class FrameCoalescer {
  private handle: number | null = null;

  constructor(private scheduler: FrameScheduler = frames) {}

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
    private scheduler: FrameScheduler = frames,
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
