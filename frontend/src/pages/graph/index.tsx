import { LazyNamespace } from '../../i18n/lazyNamespace';
import { GraphPage as GraphPageBody } from './GraphPage';

/** The graph page, with the graph texts loaded alongside it. */
export function GraphPage() {
  return (
    <LazyNamespace name="graph">
      <GraphPageBody />
    </LazyNamespace>
  );
}
