import { describe, expect, it } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { useSeries } from './hooks';
import { seriesStore } from './stores';

const at = (s: number) => new Date(Date.parse('2026-01-01T00:00:00Z') + s * 1000);

describe('useSeries', () => {
  it('follows the buffer while live, holds still while not, and catches up when live again', async () => {
    let renders = 0;
    const { result, rerender } = renderHook(({ live }) => (renders++, useSeries('7:H:1', live)), {
      initialProps: { live: true },
    });
    act(() => seriesStore.push(7, 'H', { 1: [{ time: at(0), value: 1 }] }));
    await waitFor(() => expect(result.current?.y).toEqual([1]));

    rerender({ live: false });
    const held = renders;
    act(() => seriesStore.push(7, 'H', { 1: [{ time: at(1), value: 2 }] }));
    // A reading for a live neighbour proves a notification went out meanwhile.
    const other = renderHook(() => useSeries('8:H:1'));
    act(() => seriesStore.push(8, 'H', { 1: [{ time: at(1), value: 5 }] }));
    await waitFor(() => expect(other.result.current?.y).toEqual([5]));
    expect(renders).toBe(held);
    expect(result.current?.y).toEqual([1]);

    rerender({ live: true });
    expect(result.current?.y).toEqual([1, 2]);
  });
});
