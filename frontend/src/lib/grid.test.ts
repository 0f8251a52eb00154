import { describe, expect, it } from 'vitest';
import { fitsColumns, layoutForColumns, type GridRect } from './grid';

const item = (id: string, x: number, y: number, w: number, h: number) => ({ id, layout: { x, y, w, h } });

function overlapping(rects: readonly GridRect[]): boolean {
  return rects.some((a, i) =>
    rects.some((b, j) => i < j && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h),
  );
}

// The ready-made demo dashboard: four value tiles in a row, two trends side by side under them.
const demo = [
  item('v1', 0, 0, 2, 5),
  item('v2', 2, 0, 2, 5),
  item('v3', 4, 0, 2, 5),
  item('v4', 6, 0, 2, 5),
  item('t1', 0, 5, 5, 10),
  item('t2', 5, 5, 5, 10),
];

describe('layoutForColumns', () => {
  it('keeps the stored places where they fit', () => {
    expect(fitsColumns(demo, 10)).toBe(true);
    expect(layoutForColumns(demo, 12)).toEqual(demo.map((it) => ({ id: it.id, rect: it.layout })));
  });

  it.each([6, 4, 2, 1])('lays the items out again without overlap in %i columns', (cols) => {
    expect(fitsColumns(demo, cols)).toBe(false);
    const out = layoutForColumns(demo, cols);
    expect(out.map((p) => p.id).sort()).toEqual(demo.map((it) => it.id).sort());
    for (const { rect } of out) {
      expect(rect.x).toBeGreaterThanOrEqual(0);
      expect(rect.x + rect.w).toBeLessThanOrEqual(cols);
    }
    expect(overlapping(out.map((p) => p.rect))).toBe(false);
  });

  it('keeps the reading order: a row before the rows below it', () => {
    const out = layoutForColumns(demo, 6);
    const at = new Map(out.map((p) => [p.id, p.rect]));
    expect(at.get('t1')!.y).toBeGreaterThanOrEqual(at.get('v4')!.y + at.get('v4')!.h);
    expect(at.get('t2')!.y).toBeGreaterThanOrEqual(at.get('t1')!.y + at.get('t1')!.h);
    expect(at.get('v1')).toEqual({ x: 0, y: 0, w: 2, h: 5 });
  });

  it('lays out items that overlap or stick out of even the widest grid', () => {
    const broken = [item('a', 10, 0, 6, 3), item('b', 0, 0, 4, 3)];
    const out = layoutForColumns(broken, 12);
    expect(overlapping(out.map((p) => p.rect))).toBe(false);
    expect(out.every((p) => p.rect.x + p.rect.w <= 12)).toBe(true);
  });
});
