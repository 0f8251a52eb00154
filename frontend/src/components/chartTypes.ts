import type { CSSProperties } from 'react';

export interface ChartProps {
  data: unknown[];
  layout: Record<string, unknown>;
  config?: Record<string, unknown>;
  revision?: number;
  style?: CSSProperties;
  className?: string;
  useResizeHandler?: boolean;
  onInitialized?: (figure: unknown, el: HTMLElement) => void;
  onUpdate?: (figure: unknown, el: HTMLElement) => void;
  onError?: (err: Error) => void;
  /** The chart's "relayout" news (zoom, pan, autoscale): the changed layout keys and their values. */
  onRelayout?: (update: Record<string, unknown>) => void;
}
