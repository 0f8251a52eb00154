import { useEffect, useLayoutEffect, useRef } from 'react';
// First: the chart library builds a number format from the page's language when it loads.
import '../lib/language';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { FrameCoalescer } from '../lib/frame';
import { boxSize } from './chartSize';
import { readoutTime, timeTickLabel, trendTable, valueAt, zoomRange, type TrendLine } from './liveTrend';

export interface LiveTrendChartProps {
  lines: readonly TrendLine[];
  /** The lines are drawn again when this changes (the line arrays are the page's own buffers). */
  revision: number;
  textColor: string;
  gridColor: string;
  fontFamily: string;
}

/** A tick label where it is drawn, in viewport CSS pixels. */
export interface DrawnLabel {
  text: string;
  left: number;
  right: number;
  top: number;
  bottom: number;
}

/**
 * What the chart drew, for the end-to-end tests: every line with the points it holds, and the tick
 * labels of both axes. Reachable as `liveTrend` on the element marked `data-testid="live-trend"`.
 */
export interface LiveTrendView {
  lines(): { name: string; x: number[]; y: number[] }[];
  labels(): { x: DrawnLabel[]; y: DrawnLabel[] };
  xRange(): [number, number];
}

const FONT_SIZE = 11;
const TICK_SIZE = 4;
const AXIS_GAP = 4;
/** One wheel step zooms by this factor (its inverse zooms out). */
const WHEEL_ZOOM = 0.85;

/**
 * The live trend chart: lines drawn on a canvas, redrawn whole with each new set of readings (a few
 * milliseconds for 500 points a line, where a chart of SVG elements took over a hundred). Time runs
 * along x in local time; the value axis follows the lines. The wheel zooms the time axis around the
 * cursor, dragging across it zooms to the dragged span, a double click shows all again; a zoomed chart
 * keeps its span while new readings arrive. Hovering shows each line's value at that time.
 */
export default function LiveTrendChart({ lines, revision, textColor, gridColor, fontFamily }: LiveTrendChartProps) {
  const boxRef = useRef<HTMLDivElement | null>(null);
  const tipRef = useRef<HTMLDivElement | null>(null);
  const plotRef = useRef<uPlot | null>(null);
  const zoomed = useRef(false);
  const linesRef = useRef(lines);
  linesRef.current = lines;

  // The chart is built again when its lines (names, colours) or its colours change; new readings
  // only replace its data.
  const shape = JSON.stringify([lines.map((l) => [l.name, l.color]), textColor, gridColor, fontFamily]);

  useLayoutEffect(() => {
    const box = boxRef.current;
    const tip = tipRef.current;
    if (!box || !tip) return;
    const font = `${FONT_SIZE}px ${fontFamily}`;
    const measure = document.createElement('canvas').getContext('2d');
    const textWidth = (t: string) => {
      if (!measure) return t.length * FONT_SIZE * 0.6;
      measure.font = font;
      return measure.measureText(t).width;
    };
    const shown = linesRef.current;
    const colors = shown.map((l) => l.color);
    const drawn: { x: { split: number; text: string }[]; y: { split: number; text: string }[] } = { x: [], y: [] };

    const xValues = (u: uPlot, splits: number[], _axis: number, _space: number, incr: number) => {
      // A label that would stick out of the chart's sides is left out rather than cut.
      const labels = splits.map((s) => {
        const text = timeTickLabel(s, incr);
        const centre = u.valToPos(s, 'x') + u.bbox.left / uPlot.pxRatio;
        const half = textWidth(text) / 2;
        return centre - half < 0 || centre + half > u.width ? null : text;
      });
      drawn.x = splits.flatMap((split, i) => (labels[i] === null ? [] : [{ split, text: labels[i] as string }]));
      return labels;
    };
    const yFormat = (splits: number[]) => {
      // As many decimals as the spacing of the ticks needs, the same for every tick of the axis.
      const step = splits.length > 1 ? Math.abs(splits[1] - splits[0]) : 1;
      const decimals = step > 0 && step < 1 ? Math.min(10, Math.ceil(-Math.log10(step) - 1e-9)) : 0;
      return splits.map((s) => s.toFixed(decimals));
    };
    const yValues = (_u: uPlot, splits: number[]) => {
      const labels = yFormat(splits);
      drawn.y = splits.map((split, i) => ({ split, text: labels[i] }));
      return labels;
    };
    const ySize = (_u: uPlot, values: string[] | null) => {
      const widest = Math.max(0, ...(values ?? []).map((v) => textWidth(String(v ?? ''))));
      return Math.ceil(TICK_SIZE + AXIS_GAP + widest + 4);
    };
    const axis = { stroke: textColor, font, gap: AXIS_GAP, ticks: { stroke: gridColor, width: 1, size: TICK_SIZE } };

    const size = boxSize(box.clientWidth, box.clientHeight) ?? { width: 300, height: 200 };
    const opts: uPlot.Options = {
      width: size.width,
      height: size.height,
      ms: 1,
      padding: [8, 10, 0, 0],
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: true }, points: { size: 7 } },
      scales: { x: { time: true } },
      series: [
        {},
        ...shown.map((l) => ({ label: l.name, stroke: l.color, width: 2, spanGaps: true, points: { show: lonePoint, size: 6 } })),
      ],
      axes: [
        { ...axis, space: 70, size: TICK_SIZE + AXIS_GAP + FONT_SIZE + 6, grid: { show: false }, values: xValues },
        { ...axis, space: 28, size: ySize, grid: { stroke: gridColor, width: 1 }, values: yValues },
      ],
      hooks: {
        setSelect: [
          (u) => {
            if (u.select.width > 0) zoomed.current = true;
          },
        ],
        setCursor: [(u) => showReadout(u, tip, colors)],
      },
    };
    const u = new uPlot(opts, trendTable(shown) as uPlot.AlignedData, box);
    plotRef.current = u;

    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const xs = u.data[0];
      const { min, max } = u.scales.x;
      if (xs.length < 2 || min === undefined || max === undefined) return;
      const at = u.posToVal(e.clientX - u.over.getBoundingClientRect().left, 'x');
      const next = zoomRange(min, max, at, e.deltaY < 0 ? WHEEL_ZOOM : 1 / WHEEL_ZOOM);
      const first = xs[0];
      const last = xs[xs.length - 1];
      if (next.min <= first && next.max >= last) {
        zoomed.current = false;
        u.setScale('x', { min: first, max: last });
      } else {
        zoomed.current = true;
        u.setScale('x', next);
      }
    };
    const onDoubleClick = () => {
      zoomed.current = false;
    };
    u.over.addEventListener('wheel', onWheel, { passive: false });
    u.over.addEventListener('dblclick', onDoubleClick);

    const view: LiveTrendView = {
      lines: () =>
        u.series.slice(1).map((s, i) => {
          const col = u.data[i + 1];
          const x: number[] = [];
          const y: number[] = [];
          col.forEach((v, j) => {
            if (v !== null && v !== undefined) {
              x.push(u.data[0][j]);
              y.push(v);
            }
          });
          return { name: String(s.label ?? ''), x, y };
        }),
      labels: () => {
        const over = u.over.getBoundingClientRect();
        const shift = TICK_SIZE + AXIS_GAP;
        return {
          x: drawn.x.map(({ split, text }) => {
            const c = over.left + u.valToPos(split, 'x');
            const w = textWidth(text);
            return { text, left: c - w / 2, right: c + w / 2, top: over.bottom + shift, bottom: over.bottom + shift + FONT_SIZE };
          }),
          y: drawn.y.map(({ split, text }) => {
            const c = over.top + u.valToPos(split, 'y');
            const right = over.left - shift;
            return { text, left: right - textWidth(text), right, top: c - FONT_SIZE / 2, bottom: c + FONT_SIZE / 2 };
          }),
        };
      },
      xRange: () => [u.scales.x.min ?? NaN, u.scales.x.max ?? NaN],
    };
    (box as HTMLDivElement & { liveTrend?: LiveTrendView }).liveTrend = view;

    const frame = new FrameCoalescer();
    const ro =
      typeof ResizeObserver === 'function'
        ? new ResizeObserver((entries) => {
            const rect = entries[entries.length - 1]?.contentRect;
            const next = rect ? boxSize(rect.width, rect.height) : null;
            if (!next) return;
            frame.request(() => {
              if (next.width !== u.width || next.height !== u.height) u.setSize(next);
            });
          })
        : null;
    ro?.observe(box);

    return () => {
      ro?.disconnect();
      frame.cancel();
      u.over.removeEventListener('wheel', onWheel);
      u.over.removeEventListener('dblclick', onDoubleClick);
      delete (box as HTMLDivElement & { liveTrend?: LiveTrendView }).liveTrend;
      u.destroy();
      plotRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `shape` stands for the lines' names and colours
  }, [shape]);

  useEffect(() => {
    const u = plotRef.current;
    if (!u) return;
    const table = trendTable(linesRef.current) as uPlot.AlignedData;
    if (zoomed.current) {
      const { min, max } = u.scales.x;
      u.setData(table, false);
      if (min !== undefined && max !== undefined) u.setScale('x', { min, max });
    } else {
      u.setData(table);
    }
  }, [revision, shape]);

  return (
    <div
      ref={boxRef}
      data-testid="live-trend"
      style={{ width: '100%', height: '100%', overflow: 'hidden', position: 'relative' }}
    >
      <div
        ref={tipRef}
        style={{
          position: 'absolute',
          display: 'none',
          zIndex: 2,
          pointerEvents: 'none',
          padding: '4px 6px',
          borderRadius: 4,
          fontSize: FONT_SIZE,
          fontFamily,
          lineHeight: 1.35,
          color: '#fff',
          background: 'rgba(30,41,59,0.88)',
          whiteSpace: 'nowrap',
        }}
      />
    </div>
  );
}

/** A line with a single reading in view has no segment to draw: its reading is shown as a dot. */
function lonePoint(u: uPlot, seriesIdx: number, idx0: number, idx1: number): boolean {
  const col = u.data[seriesIdx];
  let n = 0;
  for (let i = idx0; i <= idx1 && n < 2; i++) if (col[i] !== null && col[i] !== undefined) n++;
  return n === 1;
}

/** The readout beside the cursor: the time and each line's value then. Texts are set, never parsed. */
function showReadout(u: uPlot, tip: HTMLDivElement, colors: readonly string[]) {
  const idx = u.cursor.idx;
  const left = u.cursor.left ?? -1;
  const top = u.cursor.top ?? -1;
  if (idx === null || idx === undefined || left < 0 || top < 0) {
    tip.style.display = 'none';
    return;
  }
  const rows: HTMLElement[] = [];
  const head = document.createElement('div');
  head.textContent = readoutTime(u.data[0][idx]);
  rows.push(head);
  u.series.slice(1).forEach((s, i) => {
    const v = valueAt(u.data[i + 1], idx);
    if (v === null) return;
    const row = document.createElement('div');
    const dot = document.createElement('span');
    dot.style.cssText = `display:inline-block;width:8px;height:8px;border-radius:50%;margin-right:5px`;
    dot.style.background = colors[i] ?? '';
    row.append(dot, `${String(s.label ?? '')}: ${v.toFixed(3)}`);
    rows.push(row);
  });
  tip.replaceChildren(...rows);
  tip.style.display = 'block';
  const over = u.over;
  const x0 = over.offsetLeft + left;
  const y0 = over.offsetTop + top;
  const flip = x0 + 16 + tip.offsetWidth > over.offsetLeft + over.clientWidth;
  tip.style.left = `${flip ? x0 - 12 - tip.offsetWidth : x0 + 12}px`;
  tip.style.top = `${Math.max(0, y0 - tip.offsetHeight - 8)}px`;
}
