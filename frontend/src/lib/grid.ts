// Settings of the draggable grids (dashboard widgets and recording charts) and their placement rule.
import { getCompactor } from 'react-grid-layout';

export const GRID_BREAKPOINTS = { lg: 1200, md: 996, sm: 768, xs: 480, xxs: 0 };
export const GRID_COLS = { lg: 12, md: 10, sm: 6, xs: 4, xxs: 2 };
export const GRID_MARGIN: readonly [number, number] = [10, 10];
export const GRID_PADDING: readonly [number, number] = [0, 0];
export const GRID_ROW_HEIGHT = 28;
export const DRAG_HANDLE_CLASS = 'widget-drag-handle';
export const NO_DRAG_CLASS = 'react-grid-no-drag';
export const DRAG_CANCEL = '.react-grid-no-drag, .js-plotly-plot, .plotly, .modebar, .modebar-container, .uplot';
export const DRAG_THRESHOLD = 6;
// No compaction: items stay where they are put, never overlap, and a dragged item does not push others.
export const GRID_COMPACTOR = getCompactor(null, false, true);

export const CHART_BACKGROUND = 'rgba(0,0,0,0)';
export const CHART_GRID_COLOR = 'rgba(148,163,184,0.22)';

export interface GridRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The first free row below every item: the largest y + h (a missing y counts 0, a missing h counts 1). */
export function nextFreeRow(items: readonly { layout?: Partial<GridRect> | null }[]): number {
  let max = 0;
  for (const it of items) {
    const y = Number.isFinite(it.layout?.y) ? (it.layout!.y as number) : 0;
    const h = Number.isFinite(it.layout?.h) ? (it.layout!.h as number) : 1;
    max = Math.max(max, y + h);
  }
  return max;
}

/** A new item id: the prefix, "-", the milliseconds since the epoch, "-" and 4 hex digits. */
export function newItemId(prefix: string, now = Date.now(), random = Math.random()): string {
  const hex = Math.floor(random * 0x10000)
    .toString(16)
    .padStart(4, '0')
    .slice(-4);
  return `${prefix}-${now}-${hex}`;
}

export interface GridLayoutItem extends GridRect {
  i: string;
}

/** Reads a layout reported by the grid into a map from id to rect; an empty report gives null. */
export function layoutChanges(layout: readonly GridLayoutItem[]): Record<string, GridRect> | null {
  if (!layout || layout.length === 0) return null;
  const out: Record<string, GridRect> = {};
  for (const it of layout) out[it.i] = { x: it.x, y: it.y, w: it.w, h: it.h };
  return out;
}

function overlaps(a: GridRect, b: GridRect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/** Whether every item keeps its place in a grid of `cols` columns. */
export function fitsColumns(items: readonly { layout: GridRect }[], cols: number): boolean {
  return items.every((it) => it.layout.x >= 0 && it.layout.x + it.layout.w <= cols);
}

/**
 * The items' places in a grid of `cols` columns. Items that fit keep their places as stored. In a
 * narrower grid (a smaller window) the items are laid out again in their reading order (by row, then
 * column), each as wide as it is or as the grid, at the first free place from the top: squeezing them in
 * where they are would pile them on each other, since items are never pushed aside.
 */
export function layoutForColumns<T extends { id: string; layout: GridRect }>(
  items: readonly T[],
  cols: number,
): { id: string; rect: GridRect }[] {
  if (fitsColumns(items, cols)) return items.map((it) => ({ id: it.id, rect: it.layout }));
  const order = [...items].sort((a, b) => a.layout.y - b.layout.y || a.layout.x - b.layout.x);
  const placed: { id: string; rect: GridRect }[] = [];
  for (const it of order) {
    const w = Math.max(1, Math.min(it.layout.w, cols));
    const h = Math.max(1, it.layout.h);
    let rect: GridRect | null = null;
    for (let y = 0; rect === null; y++) {
      for (let x = 0; x + w <= cols; x++) {
        const candidate = { x, y, w, h };
        if (!placed.some((p) => overlaps(p.rect, candidate))) {
          rect = candidate;
          break;
        }
      }
    }
    placed.push({ id: it.id, rect });
  }
  return placed;
}
