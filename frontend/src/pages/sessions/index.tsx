import { PageMessages } from '../../i18n/PageMessages';
import { SESSION_CATALOGUES } from '../../i18n/sessionCatalogues';
import { NewSessionRedirect } from './list/NewSessionRedirect';
import { SessionsListPage as SessionsList } from './list/SessionsListPage';

// The list and the start dialog. A session's own page (conversation, context panel,
// map, review) is a page group of its own, in ./view, so the list never loads it.

export const SessionsListPage = () => (
  <PageMessages loaders={SESSION_CATALOGUES}>
    <SessionsList />
  </PageMessages>
);
export const NewSessionPage = () => <NewSessionRedirect />;
