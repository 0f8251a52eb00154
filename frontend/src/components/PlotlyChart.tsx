import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import createPlotlyComponent from 'react-plotly.js/factory';
import Plotly from 'plotly.js';
import { FrameCoalescer } from '../lib/frame';
import { boxSize, sameSize, sizedLayout, type BoxSize } from './chartSize';
import type { ChartProps } from './chartTypes';

const Plot = createPlotlyComponent(Plotly);

/**
 * Passes every setting to the chart and keeps it sized to its box. The box is measured when the chart
 * first shows and then watched: each change of its size redraws the chart at the new size, at most once
 * per display frame (a pending redraw is replaced by the newest size). The size goes into the chart's
 * layout, so a redraw for new data never has to measure anything. A box without area (hidden) keeps the
 * chart as it was, with its zoom, until it has a size again.
 */
export default function PlotlyChart(props: ChartProps) {
  const { layout, style, className, ...rest } = props;
  const boxRef = useRef<HTMLDivElement | null>(null);
  const [size, setSize] = useState<BoxSize | null>(null);

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const first = boxSize(box.clientWidth, box.clientHeight);
    if (first) setSize(first);
    if (typeof ResizeObserver !== 'function') return;
    const frame = new FrameCoalescer();
    const ro = new ResizeObserver((entries) => {
      const rect = entries[entries.length - 1]?.contentRect;
      const next = rect ? boxSize(rect.width, rect.height) : null;
      if (!next) return;
      frame.request(() => setSize((prev) => (sameSize(prev, next) ? prev : next)));
    });
    ro.observe(box);
    return () => {
      ro.disconnect();
      frame.cancel();
    };
  }, []);

  const drawnLayout = useMemo(() => (size ? sizedLayout(layout, size) : layout), [layout, size]);
  const plotStyle = useMemo(() => (size ? { width: size.width, height: size.height } : undefined), [size]);

  return (
    <div ref={boxRef} className={className} style={{ width: '100%', height: '100%', overflow: 'hidden', ...style }}>
      {size && <Plot {...rest} layout={drawnLayout} style={plotStyle} />}
    </div>
  );
}
