// The draggable, resizable grid shared by the dashboard and the recording charts.
import { useMemo, type ReactNode } from 'react';
import Box from '@mui/material/Box';
import { getBreakpointFromWidth, Responsive, useContainerWidth, type Layout } from 'react-grid-layout';
import {
  DRAG_CANCEL,
  DRAG_THRESHOLD,
  GRID_BREAKPOINTS,
  GRID_COLS,
  GRID_COMPACTOR,
  GRID_MARGIN,
  GRID_PADDING,
  GRID_ROW_HEIGHT,
  fitsColumns,
  layoutChanges,
  layoutForColumns,
  type GridRect,
} from '../lib/grid';

export interface GridItem {
  id: string;
  layout: GridRect;
  node: ReactNode;
}

export interface GridAreaProps {
  items: readonly { id: string; layout: GridRect }[];
  render: (id: string) => ReactNode;
  onLayouts: (layouts: Record<string, GridRect>) => void;
  /** Shown instead of the grid when there are no items (once the area has been measured). */
  empty: ReactNode;
}

export function GridArea({ items, render, onLayouts, empty }: GridAreaProps) {
  const { width, containerRef, mounted } = useContainerWidth({ measureBeforeMount: true });
  // A layout for every width: the stored places where they fit, else the items laid out again for the
  // narrower grid (see layoutForColumns).
  const layouts = useMemo(
    () =>
      Object.fromEntries(
        Object.entries(GRID_COLS).map(([bp, cols]) => [
          bp,
          layoutForColumns(items, cols).map(({ id, rect }) => ({ i: id, ...rect })),
        ]),
      ),
    [items],
  );
  // Moves and size changes are stored only where the grid shows the stored places; a layout made
  // for a narrower window is never stored over them.
  const cols = mounted ? GRID_COLS[getBreakpointFromWidth(GRID_BREAKPOINTS, width) as keyof typeof GRID_COLS] : 0;
  const storesChanges = cols > 0 && fitsColumns(items, cols);
  const dragConfig = useMemo(
    () => ({ enabled: true, handle: '.widget-drag-handle', cancel: DRAG_CANCEL, threshold: DRAG_THRESHOLD }),
    [],
  );
  const resizeConfig = useMemo(() => ({ enabled: true }), []);

  return (
    <Box ref={containerRef} sx={{ width: '100%', minHeight: '100%' }}>
      {mounted &&
        (items.length === 0 ? (
          empty
        ) : (
          <Responsive
            width={width}
            layouts={layouts}
            breakpoints={GRID_BREAKPOINTS}
            cols={GRID_COLS}
            rowHeight={GRID_ROW_HEIGHT}
            margin={GRID_MARGIN}
            containerPadding={GRID_PADDING}
            compactor={GRID_COMPACTOR}
            dragConfig={dragConfig}
            resizeConfig={resizeConfig}
            onLayoutChange={(layout: Layout) => {
              if (!storesChanges) return;
              const changes = layoutChanges(layout as unknown as { i: string; x: number; y: number; w: number; h: number }[]);
              if (changes) onLayouts(changes);
            }}
          >
            {items.map((it) => (
              <div key={it.id}>{render(it.id)}</div>
            ))}
          </Responsive>
        ))}
    </Box>
  );
}
