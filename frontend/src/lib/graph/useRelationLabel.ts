import { useCallback } from 'react';
import { useTranslations } from 'use-intl';
import { relationLabel } from './rules';

/**
 * The label of a relation type in the interface language: the one lookup of every
 * view that names relations (the graph page, the session map, the context cards,
 * the review tools). The labels live in the graph namespace, which the graph page
 * and the session pages load with their own messages.
 */
export function useRelationLabel(): (type: string) => string {
  const t = useTranslations('graph');
  return useCallback((type: string) => relationLabel(t, type), [t]);
}
