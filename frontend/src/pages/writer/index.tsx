import { useEffect, useState } from 'react';
import { Navigate, useLocation, useParams, useSearchParams } from 'react-router';
import { PageMessages } from '../../i18n/PageMessages';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { createdAddress, createdOn, forgetCreated } from './newOutput';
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
  /** The output that the form once on this history entry created: it opens in the form's place. */
  made: string | null;
}

/** A fresh page on the history entry `at`: a form's entry whose form created an output opens that output. */
const arriving = (id: string | null, at: string): Shown => ({ id, at, page: at, made: id === null ? createdOn(at) : null });

/** The output a form created, in the place of the form's entry, which stands for it from now on. */
function OpenCreated({ entry, outputId }: { entry: string; outputId: string }) {
  const [params] = useSearchParams();
  useEffect(() => () => forgetCreated(entry), [entry]);
  return <Navigate replace to={createdAddress(outputId, params)} />;
}

/**
 * The new-output form and an output's workspace as one page (`OutputPage`). The move from the
 * form to the workspace of the output it created keeps the page, with its fields, mounted; any
 * other output, or the form opened afresh, is a page of its own.
 */
export function OutputPages() {
  const { id = null } = useParams();
  const location = useLocation();
  const [shown, setShown] = useState<Shown>(() => arriving(id, location.key));
  let current = shown;
  if (id !== shown.id || (id === null && location.key !== shown.at)) {
    // the form's own move to the output it created (its history state names the page), or another page
    const created = shown.id === null && id !== null && creatorOf(location.state) === shown.page;
    current = created ? { id, at: location.key, page: shown.page, made: null } : arriving(id, location.key);
    setShown(current);
  }
  if (current.made) return <OpenCreated key={current.page} entry={current.page} outputId={current.made} />;
  return (
    <PageMessages loaders={WRITER_CATALOGUES}>
      <OutputPage key={current.page} routeId={current.id} page={current.page} />
    </PageMessages>
  );
}
