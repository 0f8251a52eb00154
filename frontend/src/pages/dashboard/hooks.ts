import { useCallback, useRef, useSyncExternalStore } from 'react';
import { seriesStore, type Series } from './stores';

interface Subscribable<T> {
  subscribe: (l: () => void) => () => void;
  getSnapshot: () => T;
}

export function useStore<T>(store: Subscribable<T>): T {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

const noSubscription = () => () => {};

/**
 * One channel's buffer; the component redraws only when that buffer changes. While `live` is false
 * (the value is out of view) it keeps what it showed and does not follow the buffer; it catches up
 * when `live` turns true again. The side bar's values pass `sidebar` (told a little after the others,
 * see `SIDEBAR_DELAY_MS`).
 */
export function useSeries(key: string, live = true, sidebar = false): Series | undefined {
  const get = useCallback(() => seriesStore.get(key), [key]);
  const subscribe = sidebar ? seriesStore.subscribeSidebar : seriesStore.subscribe;
  return useSyncExternalStore(live ? subscribe : noSubscription, get);
}

/** Several channels' buffers; the returned list keeps its identity until one of them changes. */
export function useSeriesList(keys: readonly string[]): readonly (Series | undefined)[] {
  const cache = useRef<{ keys: readonly string[]; list: readonly (Series | undefined)[] } | null>(null);
  const get = useCallback(() => {
    const list = keys.map((k) => seriesStore.get(k));
    const prev = cache.current;
    if (
      prev &&
      prev.keys === keys &&
      prev.list.length === list.length &&
      prev.list.every((s, i) => s === list[i])
    ) {
      return prev.list;
    }
    cache.current = { keys, list };
    return list;
  }, [keys]);
  return useSyncExternalStore(seriesStore.subscribe, get);
}
