import { FileText, Globe, Lightbulb, MessageSquare, PenLine } from 'lucide-react';
import type { ReactNode } from 'react';
import type { SearchKind } from '../../features/search';

export const KIND_LABEL_KEYS: Record<SearchKind, string> = {
  note: 'kind_note',
  source: 'kind_source',
  think_session: 'kind_session',
  insight: 'kind_insight',
  output: 'kind_output',
};

/** The label key of any document kind; unknown kinds read as sources. */
export function kindLabelKey(kind: string): string {
  return KIND_LABEL_KEYS[kind as SearchKind] ?? (kind === 'message' ? 'kind_session' : 'kind_source');
}

export function KindIcon({ kind, size = 16 }: { kind: SearchKind; size?: number }): ReactNode {
  const props = { size, 'aria-hidden': true as const };
  switch (kind) {
    case 'note':
      return <FileText {...props} />;
    case 'source':
      return <Globe {...props} />;
    case 'think_session':
      return <MessageSquare {...props} />;
    case 'insight':
      return <Lightbulb {...props} />;
    case 'output':
      return <PenLine {...props} />;
  }
}
