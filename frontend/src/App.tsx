import { lazy, Suspense } from 'react';
import { RecordingStoppedAlert } from './components/RecordingStoppedAlert';
import { pageForRoute, useRoute } from './routing';

// Each page's code is loaded when its route is first shown; nothing is displayed while it loads.
const DashboardPage = lazy(() => import('./pages/dashboard/DashboardPage'));
const RecordsPage = lazy(() => import('./pages/records/RecordsPage'));
const RecordDetailPage = lazy(() => import('./pages/detail/RecordDetailPage'));

export function App() {
  const route = useRoute();
  const page = pageForRoute(route);
  return (
    <>
      <Suspense fallback={null}>
        {page === 'records' && <RecordsPage />}
        {page === 'detail' && <RecordDetailPage key={route} route={route} />}
        {page === 'dashboard' && <DashboardPage />}
      </Suspense>
      <RecordingStoppedAlert />
    </>
  );
}
