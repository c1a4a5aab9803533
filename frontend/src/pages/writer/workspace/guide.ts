import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { copyText, guideRow, guideTone, progressStep, type GuideInput } from '../../../features/outputs';
import type { Activity, Workspace } from './useWorkspace';

// The guide bar: what to do next, with a primary and a secondary action that
// the page's shortcuts also run.

export interface GuideAction {
  /**
   * What the action does. The bar draws one button per action: a button whose action changes
   * is a new button, so that no button turns into another action under the person's focus.
   */
  id: GuideActionId;
  label: string;
  busyLabel: string;
  busy: boolean;
  disabled: boolean;
  /** A press on the button gives the focus back to the open draft editor (a save). */
  backToEditor: boolean;
  run: () => void;
}

export type GuideActionId =
  | 'copy_text'
  | 'open_draft'
  | 'continue_evidence'
  | 'continue_outline'
  | 'continue_draft'
  | 'generate_outline'
  | 'generate_draft'
  | 'quick_draft'
  | 'polish_draft'
  | 'save_draft'
  | 'mark_complete'
  | 'review_and_complete';

/**
 * The action that runs while the editors take no input, by the action that starts it (the
 * button pressed keeps the focus while it runs), its label and busy label.
 */
const RUNNING_ACTION: Record<Activity, [id: GuideActionId, label: string, busyLabel: string]> = {
  outline: ['generate_outline', 'generate_outline', 'generating'],
  draft: ['generate_draft', 'generate_draft', 'generating_draft'],
  polish: ['polish_draft', 'polish_draft', 'polishing'],
  quick: ['quick_draft', 'generate_draft', 'generating_draft'],
  complete: ['mark_complete', 'mark_complete', 'completing'],
};

export function useCopyDraft() {
  const t = useTranslations('outputs');
  const toast = useToast();
  return async (draft: string) => {
    try {
      await navigator.clipboard.writeText(copyText(draft));
      toast.success(t('copied_to_clipboard'));
    } catch {
      toast.error(t('copy_failed'));
    }
  };
}

export function useGuide(ws: Workspace, apple: boolean) {
  const t = useTranslations('outputs');
  const copy = useCopyDraft();
  const output = ws.output;
  const input: GuideInput = {
    status: output?.status ?? 'draft',
    step: ws.step,
    evidenceCount: ws.evidence.length,
    chosenCount: ws.chosen.length,
    outlineCount: ws.outline.length,
    draftText: ws.draftText,
    unsaved: ws.unsavedState,
    generated: ws.generated,
    busy: ws.activity !== null,
  };
  const row = guideRow(input);
  const streaming = ws.stream.running;
  const hasDraft = ws.draftText.trim() !== '';

  const action = (id: GuideActionId, label: string, run: () => void, extra: Partial<GuideAction> = {}): GuideAction => ({
    id,
    label,
    busyLabel: label,
    busy: false,
    disabled: false,
    backToEditor: false,
    run,
    ...extra,
  });
  const quick = action('quick_draft', t('generate_draft'), () => void ws.quickDraft(), {
    busyLabel: t('generating_draft'),
    busy: ws.quickRunning,
    disabled: streaming || ws.searching,
  });
  const go = (done: 1 | 2 | 3 | 4, next: 2 | 3 | 4 | 5) => () => {
    ws.complete(done);
    ws.setStep(next);
  };
  const copyAction = action('copy_text', t('copy_text'), () => void copy(ws.draftText), { disabled: !hasDraft });
  const completeAction = action('mark_complete', t('mark_complete'), () => void ws.markComplete(), {
    busyLabel: t('completing'),
    busy: ws.completing,
    disabled: !hasDraft,
  });
  const reviewAction = action('review_and_complete', t('review_and_complete'), go(4, 5));

  let description: string;
  let primary: GuideAction;
  // the quick draft, except where the primary action already generates the draft
  let secondary: GuideAction | null = quick;
  switch (row) {
    case 'busy': {
      // what runs, as one busy action: the save a generation makes first, then the generation;
      // completing is one action, its save included
      const running = ws.activity ?? 'draft';
      const savingFirst = ws.saving && running !== 'complete';
      const [id, label, busyLabel] = RUNNING_ACTION[running];
      description = savingFirst ? t('guide_busy_saving') : t(`guide_busy_${running}`);
      primary = action(id, t(savingFirst ? 'save_draft' : label), () => undefined, { busyLabel: t(savingFirst ? 'saving' : busyLabel), busy: true });
      secondary = null;
      break;
    }
    case 'complete':
      description = t('guide_complete');
      primary = copyAction;
      secondary = action('open_draft', t('open_draft'), () => ws.setStep(4));
      break;
    case 'goal':
      description = t('guide_goal');
      primary = action('continue_evidence', t('continue_evidence'), go(1, 2));
      break;
    case 'evidence_chosen':
      description = t('guide_evidence_chosen');
      primary = action('continue_outline', t('continue_outline'), go(2, 3));
      break;
    case 'evidence_none':
      description = ws.searching ? t('guide_evidence_searching') : t('guide_evidence_none');
      primary = action('continue_outline', t('continue_outline'), () => undefined, { disabled: true });
      break;
    case 'outline_ready':
      description = t('guide_outline_ready');
      primary = action('continue_draft', t('continue_draft'), go(3, 4));
      break;
    case 'outline_none':
      description = t('guide_outline_none');
      primary = action('generate_outline', t('generate_outline'), () => void ws.generateOutline(), {
        busyLabel: t('generating'),
        busy: streaming && !ws.quickRunning,
        disabled: streaming || ws.chosen.length === 0,
      });
      break;
    case 'draft_unsaved':
    case 'draft_not_stored':
    case 'draft_kept':
      description = t(`guide_${row}`);
      // a save leaves the person where they were writing, as Ctrl+S does
      primary = action('save_draft', t('save_draft'), () => void ws.saveVersion(), { busyLabel: t('saving'), busy: ws.saving, backToEditor: true });
      secondary = reviewAction;
      break;
    case 'draft_generated':
    case 'draft_saved':
      description = t(`guide_${row}`);
      primary = completeAction;
      secondary = reviewAction;
      break;
    case 'draft_none':
    case 'draft_no_evidence':
      description = row === 'draft_none' ? t('guide_draft_none') : t('guide_draft_no_evidence');
      primary = action('generate_draft', t('generate_draft'), () => void ws.generateDraft(), {
        busyLabel: t('generating_draft'),
        busy: streaming && !ws.quickRunning,
        disabled: streaming || ws.chosen.length === 0,
      });
      secondary = null;
      break;
    default:
      description = t('guide_finalize');
      primary = completeAction;
      secondary = copyAction;
  }
  const primaryShortcut = apple ? 'Cmd+Enter' : 'Ctrl+Enter';
  const secondaryShortcut = apple ? 'Cmd+Shift+Enter' : 'Ctrl+Shift+Enter';
  return {
    row,
    tone: guideTone(row),
    progress: progressStep(input),
    description,
    primary,
    secondary,
    primaryShortcut,
    secondaryShortcut,
    tip: t('tip', { primary: primaryShortcut, secondary: secondaryShortcut }),
  };
}
