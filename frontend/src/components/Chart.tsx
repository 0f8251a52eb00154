// The chart wrapper. The chart component (plotly) is loaded on first use, in its own chunk, so pages show
// before the chart code has arrived.
import { lazy, Suspense, type ReactNode } from 'react';
import type { ChartProps } from './chartTypes';

const PlotlyChart = lazy(() => import('./PlotlyChart'));

export function Chart({ fallback, ...props }: ChartProps & { fallback: ReactNode }) {
  return (
    <Suspense fallback={fallback}>
      <PlotlyChart {...props} />
    </Suspense>
  );
}
