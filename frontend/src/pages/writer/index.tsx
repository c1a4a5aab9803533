import { useParams } from 'react-router';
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

/**
 * The new-output page and an output's workspace as one page component: the new-output page
 * gives way to the workspace of the output it created within one render, without waiting for
 * a chunk, while the person types on.
 */
export function OutputPages() {
  const { id } = useParams();
  return <PageMessages loaders={WRITER_CATALOGUES}>{id === undefined ? <NewOutput /> : <OutputWorkspace />}</PageMessages>;
}
