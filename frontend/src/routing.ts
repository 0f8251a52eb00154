import { useEffect, useState } from 'react';

/** The route: the fragment after "#" ("#/records" and "#records" both give "/records"), else the path. */
export function routeFromLocation(hash: string, pathname: string): string {
  if (hash && hash.startsWith('#')) {
    const frag = hash.slice(1);
    if (frag.startsWith('/')) return frag;
    if (frag !== '') return `/${frag}`;
  }
  return pathname || '/';
}

export type PageName = 'dashboard' | 'records' | 'detail';

export function pageForRoute(route: string): PageName {
  if (route === '/records') return 'records';
  if (route.startsWith('/records/')) return 'detail';
  return 'dashboard';
}

export function currentRoute(): string {
  return routeFromLocation(window.location.hash, window.location.pathname);
}

export function navigate(route: string): void {
  window.location.hash = route;
}

/** The route, read again on every fragment change and history navigation. */
export function useRoute(): string {
  const [route, setRoute] = useState(currentRoute);
  useEffect(() => {
    const update = () => setRoute(currentRoute());
    window.addEventListener('hashchange', update);
    window.addEventListener('popstate', update);
    return () => {
      window.removeEventListener('hashchange', update);
      window.removeEventListener('popstate', update);
    };
  }, []);
  return route;
}
