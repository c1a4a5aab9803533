import { useState } from 'react';
import { useLocation, useParams } from 'react-router';
import { PageMessages } from '../../i18n/PageMessages';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { creatorOf, OutputPage } from './OutputPage';
import { OutputsListPage as OutputsList } from './OutputsListPage';

export const OutputsListPage = () => (
  <PageMessages loaders={WRITER_CATALOGUES}>
    <OutputsList />
  </PageMessages>
);

interface Shown {
  /** The output the address opens; none on the new-output form. */
  id: string | null;
  /** The history entry the page was opened on. */
  at: string;
  /** The page shown: kept for as long as the same page shows. */
  page: string;
}

/**
 * The new-output form and an output's workspace as one page (`OutputPage`). The move from the
 * form to the workspace of the output it created keeps the page, with its fields, mounted; any
 * other output, or the form opened afresh, is a page of its own.
 */
export function OutputPages() {
  const { id = null } = useParams();
  const location = useLocation();
  const [shown, setShown] = useState<Shown>(() => ({ id, at: location.key, page: location.key }));
  let current = shown;
  if (id !== shown.id || (id === null && location.key !== shown.at)) {
    // the form's own move to the output it created (its history state names the page), or another page
    const created = shown.id === null && id !== null && creatorOf(location.state) === shown.page;
    current = { id, at: location.key, page: created ? shown.page : location.key };
    setShown(current);
  }
  return (
    <PageMessages loaders={WRITER_CATALOGUES}>
      <OutputPage key={current.page} routeId={current.id} page={current.page} />
    </PageMessages>
  );
}
