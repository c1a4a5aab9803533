import { PageMessages } from '../../i18n/PageMessages';
import { SESSION_CATALOGUES } from '../../i18n/sessionCatalogues';
import { NewSessionRedirect } from './list/NewSessionRedirect';
import { SessionsListPage as SessionsList } from './list/SessionsListPage';
import { SessionViewPage as SessionView } from './view/SessionViewPage';

export const SessionsListPage = () => (
  <PageMessages loaders={SESSION_CATALOGUES}>
    <SessionsList />
  </PageMessages>
);
export const NewSessionPage = () => <NewSessionRedirect />;
export const SessionViewPage = () => (
  <PageMessages loaders={SESSION_CATALOGUES}>
    <SessionView />
  </PageMessages>
);
