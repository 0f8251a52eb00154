import { describe, expect, it } from 'vitest';
import { pageForRoute, routeFromLocation } from './routing';

describe('routing', () => {
  it.each([
    ['#/records', '/', '/records'],
    ['#records', '/', '/records'],
    ['#/records/12', '/', '/records/12'],
    ['', '/', '/'],
    ['#', '/index.html', '/index.html'],
    ['', '', '/'],
    ['', '/records', '/records'],
  ])('hash %j with path %j is route %j', (hash, path, want) => {
    expect(routeFromLocation(hash, path)).toBe(want);
  });

  it.each([
    ['/records', 'records'],
    ['/records/12', 'detail'],
    ['/records/', 'detail'],
    ['/', 'dashboard'],
    ['/recordsX', 'dashboard'],
    ['/anything', 'dashboard'],
  ])('route %j shows the %s page', (route, page) => {
    expect(pageForRoute(route)).toBe(page);
  });
});
