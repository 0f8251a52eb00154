import { afterEach, vi } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { setTransport } from './bridge';

// jsdom has no layout: report a fixed size so measured areas (grids, charts) render.
class FixedResizeObserver {
  constructor(private cb: ResizeObserverCallback) {}
  observe(target: Element) {
    const entry = { target, contentRect: { width: 1280, height: 800 } } as unknown as ResizeObserverEntry;
    this.cb([entry], this as unknown as ResizeObserver);
  }
  unobserve() {}
  disconnect() {}
}
if (typeof globalThis.ResizeObserver === 'undefined') {
  vi.stubGlobal('ResizeObserver', FixedResizeObserver);
}

// Dialog transitions of MUI under jsdom can take seconds on a loaded machine.
configure({ asyncUtilTimeout: 8000 });

afterEach(() => {
  cleanup();
  setTransport(null);
});
