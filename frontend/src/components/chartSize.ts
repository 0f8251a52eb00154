// Sizing rules of the chart wrapper, kept apart from the chart component so they can be tested without a
// browser.

export interface BoxSize {
  width: number;
  height: number;
}

/** A measured box as whole pixels; null while it has no area (hidden, not laid out yet). */
export function boxSize(width: number, height: number): BoxSize | null {
  const w = Math.floor(width);
  const h = Math.floor(height);
  return Number.isFinite(w) && Number.isFinite(h) && w > 0 && h > 0 ? { width: w, height: h } : null;
}

export function sameSize(a: BoxSize | null, b: BoxSize | null): boolean {
  return a === b || (a !== null && b !== null && a.width === b.width && a.height === b.height);
}

/**
 * The caller's layout drawn at the box's size. The chart library can size itself to its element, but
 * then it measures the element on every redraw, which forces a layout of the page each time; a live
 * chart redraws every second, so the wrapper measures once per size change and passes the size in.
 */
export function sizedLayout(layout: Record<string, unknown>, size: BoxSize): Record<string, unknown> {
  return { ...layout, autosize: false, width: size.width, height: size.height };
}
