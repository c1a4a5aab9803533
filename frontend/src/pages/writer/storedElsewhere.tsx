import { useRef } from 'react';
import { useTranslations } from 'use-intl';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import type { Output } from '../../features/outputs';
import type { FocusTarget } from '../../lib/focus';
import { useStoredChange, type StoredChange } from '../../lib/useStoredChange';
import type { Brief, BriefValues } from './brief';
import type { Workspace } from './workspace/useWorkspace';

// An output stored elsewhere (another window) while its page holds words not stored: the
// brief's fields or the outline and the draft. The words stay where they are; the page says
// that the output changed, shows what was stored, and saves the words over it only when the
// person says so ("Save my version": a brief field's words replace the stored ones; an outline
// or a draft becomes a new version, the other one staying among the output's versions).

/**
 * Whether a field of the brief holds words typed here over a change stored elsewhere: words
 * that are neither what the field started from (`base`) nor what is stored now, in a field
 * whose stored value moved on. A field without words of its own follows the stored one by
 * itself, and one whose words were just stored holds what is stored.
 */
export function briefConflict(values: BriefValues, stored: Output, base: Output): boolean {
  const text = (value: string | null | undefined) => (value ?? '').trim();
  const tags = (list: readonly string[] | null | undefined) => (list ?? []).join('\n');
  const parts: [string, string, string][] = [
    [text(values.title), text(stored.title), text(base.title)],
    [text(values.goal), text(stored.goal), text(base.goal)],
    [tags(values.tags), tags(stored.tags), tags(base.tags)],
  ];
  return parts.some(([shown, now, before]) => now !== before && shown !== before && shown !== now);
}

/** What the brief's part judges a stored state by: what the fields hold, and whether they hold words not stored or on their way. */
export interface BriefFields {
  values(): BriefValues;
  unsaved: boolean;
  saving: boolean;
}

/**
 * The brief's part: the output as stored, as the brief's words build on it, and a state of it
 * stored elsewhere over words its fields hold. The brief tells it of each of its saves' answers
 * (`stored`): a state of its own is no change, whatever was typed on meanwhile.
 */
export function useBriefStoredElsewhere(output: Output | null, brief: BriefFields): StoredChange<Output> {
  const live = useRef(brief);
  live.current = brief;
  return useStoredChange<Output>({
    stored: output ?? undefined,
    stamp: (stored) => stored.updated_at,
    same: (stored, base) => !briefConflict(live.current.values(), stored, base),
    unsaved: brief.unsaved,
    saving: brief.saving,
    // the fields follow the stored values themselves where they hold no words of their own
    take: () => undefined,
  });
}

export interface StoredElsewhereNoticesProps {
  brief: Brief;
  ws: Workspace;
  /** The field the person writes the outline or the draft in. */
  wordsField: FocusTarget;
}

export function StoredElsewhereNotices({ brief, ws, wordsField }: StoredElsewhereNoticesProps) {
  const t = useTranslations('outputs');
  const stored = brief.elsewhere.changed;
  const version = ws.storedElsewhere;
  return (
    <>
      {stored ? (
        <StoredChangeNotice
          other={[
            { label: t('field_title'), text: stored.title ?? '' },
            { label: t('field_goal'), text: stored.goal ?? '' },
            { label: t('field_tags'), text: (stored.tags ?? []).map((tag) => `#${tag}`).join(' ') },
          ]}
          keeps="nothing"
          onSaveMine={() => {
            brief.elsewhere.keepMine();
            void brief.saveAll();
          }}
          saving={brief.saving}
          wordsField={() => brief.wordsField()}
        />
      ) : null}
      {version ? (
        <StoredChangeNotice
          other={[
            { label: t('outline_heading'), text: version.outline.map((item) => `${'  '.repeat(Math.max(0, item.level - 1))}${item.title}`).join('\n') },
            { label: t('draft_content'), text: version.body ?? '' },
          ]}
          keeps="versions"
          onSaveMine={() => void ws.saveMine()}
          saving={ws.saving}
          wordsField={wordsField}
        />
      ) : null}
    </>
  );
}
