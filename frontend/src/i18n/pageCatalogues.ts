import type { Messages } from './catalogues';
import { SUPPORTED_LOCALES } from './locales';
import type { PageCatalogueLoaders } from './PageMessages';

// The messages of the page groups that load their own catalogue, one chunk per
// group and language (messages/<group>/<locale>.json).

const FILES = import.meta.glob<{ default: Messages }>('./messages/{writer,settings,onboarding}/*.json');

function loadersOf(group: string): PageCatalogueLoaders {
  return Object.fromEntries(
    SUPPORTED_LOCALES.map((locale) => {
      const load = FILES[`./messages/${group}/${locale}.json`];
      if (!load) throw new Error(`the ${group} catalogue has no ${locale} file`);
      return [locale, load];
    }),
  ) as PageCatalogueLoaders;
}

/** The writer pages' messages, loaded with those pages. */
export const WRITER_CATALOGUES = loadersOf('writer');
/** The settings page's messages, loaded with that page. */
export const SETTINGS_CATALOGUES = loadersOf('settings');
/** The onboarding pages' messages, loaded with those pages. */
export const ONBOARDING_CATALOGUES = loadersOf('onboarding');
