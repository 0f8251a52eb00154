import { useCallback, useEffect, useRef } from 'react';
import createPlotlyComponent from 'react-plotly.js/factory';
import Plotly from 'plotly.js';
import { FrameCoalescer } from '../lib/frame';
import type { ChartProps } from './chartTypes';

const Plot = createPlotlyComponent(Plotly);

/** Whether the chart was last drawn at its box's current size (then a resize would only cost a redraw). */
function drawnAtParentSize(el: HTMLElement): boolean {
  const full = (el as { _fullLayout?: { width?: number; height?: number } })._fullLayout;
  const parent = el.parentElement;
  if (!full || !parent) return false;
  return Math.round(full.width ?? -1) === parent.clientWidth && Math.round(full.height ?? -1) === parent.clientHeight;
}

/**
 * Passes every setting to the chart and keeps it sized to its box: it watches the size of the chart
 * element's parent and redraws at the new size at most once per display frame (on every size change,
 * after creation and after every update). A chart already drawn at its box's size is left alone: live
 * charts update every second, and a second full redraw per update would double their cost.
 */
export default function PlotlyChart(props: ChartProps) {
  const { onInitialized, onUpdate, ...rest } = props;
  const elRef = useRef<HTMLElement | null>(null);
  const observerRef = useRef<ResizeObserver | null>(null);
  const frameRef = useRef(new FrameCoalescer());

  const requestResize = useCallback(() => {
    frameRef.current.request(() => {
      const el = elRef.current;
      if (el && el.isConnected && !drawnAtParentSize(el)) {
        try {
          void Plotly.Plots.resize(el as Plotly.PlotlyHTMLElement);
        } catch {
          // a chart purged between the request and the frame has nothing to resize
        }
      }
    });
  }, []);

  const track = useCallback(
    (el: HTMLElement) => {
      if (elRef.current !== el) {
        elRef.current = el;
        observerRef.current?.disconnect();
        observerRef.current = null;
        const parent = el.parentElement;
        if (parent && typeof ResizeObserver === 'function') {
          const ro = new ResizeObserver(() => requestResize());
          ro.observe(parent);
          observerRef.current = ro;
        }
      }
      requestResize();
    },
    [requestResize],
  );

  useEffect(() => {
    const frame = frameRef.current;
    return () => {
      observerRef.current?.disconnect();
      observerRef.current = null;
      frame.cancel();
      elRef.current = null;
    };
  }, []);

  return (
    <Plot
      {...rest}
      onInitialized={(figure, el) => {
        track(el);
        onInitialized?.(figure, el);
      }}
      onUpdate={(figure, el) => {
        track(el);
        onUpdate?.(figure, el);
      }}
    />
  );
}
