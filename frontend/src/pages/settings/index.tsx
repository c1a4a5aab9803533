import { PageMessages } from '../../i18n/PageMessages';
import { SETTINGS_CATALOGUES } from '../../i18n/pageCatalogues';
import { SettingsPage as Settings } from './SettingsPage';

export const SettingsPage = () => (
  <PageMessages loaders={SETTINGS_CATALOGUES}>
    <Settings />
  </PageMessages>
);
