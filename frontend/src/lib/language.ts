// The page's language as number formatting accepts it. Under the POSIX locale the desktop shell
// reports the language "C", which is no language tag: formatting code that builds a number format
// from it when it loads (the live trend chart's library does) throws and leaves the page blank.

/** `lang` as a canonical language tag, or "en-US" where it is none. */
export function usableLanguage(lang: string | undefined | null): string {
  if (!lang) return 'en-US';
  try {
    return Intl.getCanonicalLocales(lang)[0] ?? 'en-US';
  } catch {
    return 'en-US';
  }
}

/** Replaces a page language that is no language tag; imported before such formatting code. */
export function mendPageLanguage(nav: { language?: string } | undefined = globalThis.navigator): void {
  if (!nav) return;
  const usable = usableLanguage(nav.language);
  if (usable === nav.language) return;
  try {
    Object.defineProperty(nav, 'language', { value: usable, configurable: true });
  } catch {
    // A host that does not let it be replaced keeps its own; nothing more can be done here.
  }
}

mendPageLanguage();
