import { PageMessages } from '../../i18n/PageMessages';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { NewOutputPage as NewOutput } from './NewOutputPage';
import { OutputsListPage as OutputsList } from './OutputsListPage';
import { OutputWorkspacePage as OutputWorkspace } from './workspace/WorkspacePage';

export const OutputsListPage = () => (
  <PageMessages loaders={WRITER_CATALOGUES}>
    <OutputsList />
  </PageMessages>
);
export const NewOutputPage = () => (
  <PageMessages loaders={WRITER_CATALOGUES}>
    <NewOutput />
  </PageMessages>
);
export const OutputWorkspacePage = () => (
  <PageMessages loaders={WRITER_CATALOGUES}>
    <OutputWorkspace />
  </PageMessages>
);
