import { describe, expect, it } from 'vitest';
import { mendPageLanguage, usableLanguage } from './language';

describe('usableLanguage', () => {
  it.each([
    ['de-DE', 'de-DE'],
    ['en-us', 'en-US'],
    ['C', 'en-US'],
    ['x', 'en-US'],
    ['', 'en-US'],
    [undefined, 'en-US'],
  ])('%s is used as %s', (lang, expected) => {
    expect(usableLanguage(lang)).toBe(expected);
  });
});

describe('mendPageLanguage', () => {
  it('replaces a language that number formatting refuses, and keeps a good one', () => {
    const posix = { language: 'C' };
    mendPageLanguage(posix);
    expect(posix.language).toBe('en-US');
    expect(() => new Intl.NumberFormat(posix.language)).not.toThrow();

    const german = { language: 'de-DE' };
    mendPageLanguage(german);
    expect(german.language).toBe('de-DE');
  });

  it('replaces a language given by a getter, as a browser gives it', () => {
    const proto = { get language() { return 'C'; } };
    const nav = Object.create(proto) as { language: string };
    mendPageLanguage(nav);
    expect(nav.language).toBe('en-US');
  });
});
