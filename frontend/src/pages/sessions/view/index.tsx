import { PageMessages } from '../../../i18n/PageMessages';
import { SESSION_CATALOGUES } from '../../../i18n/sessionCatalogues';
import { SessionViewPage as SessionView } from './SessionViewPage';

// One session's page: its own chunk group, apart from the list's.

export const SessionViewPage = () => (
  <PageMessages loaders={SESSION_CATALOGUES}>
    <SessionView />
  </PageMessages>
);
