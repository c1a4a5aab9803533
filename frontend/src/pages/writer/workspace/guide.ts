import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { copyText, guideRow, guideTone, progressStep, type GuideInput } from '../../../features/outputs';
import type { Activity, Workspace } from './useWorkspace';

// The guide bar: what to do next, with a primary and a secondary action that
// the page's shortcuts also run.

export interface GuideAction {
  label: string;
  busyLabel: string;
  busy: boolean;
  disabled: boolean;
  run: () => void;
}

/** The action that runs while the editors take no input, by its label and busy label. */
const RUNNING_ACTION: Record<Activity, [label: string, busyLabel: string]> = {
  outline: ['generate_outline', 'generating'],
  draft: ['generate_draft', 'generating_draft'],
  polish: ['polish_draft', 'polishing'],
  quick: ['generate_draft', 'generating_draft'],
  complete: ['mark_complete', 'completing'],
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
    busy: ws.activity !== null,
  };
  const row = guideRow(input);
  const streaming = ws.stream.running;
  const hasDraft = ws.draftText.trim() !== '';

  const action = (label: string, run: () => void, extra: Partial<GuideAction> = {}): GuideAction => ({
    label,
    busyLabel: label,
    busy: false,
    disabled: false,
    run,
    ...extra,
  });
  const quick = action(t('generate_draft'), () => void ws.quickDraft(), {
    busyLabel: t('generating_draft'),
    busy: ws.quickRunning,
    disabled: streaming || ws.searching,
  });
  const go = (done: 1 | 2 | 3 | 4, next: 2 | 3 | 4 | 5) => () => {
    ws.complete(done);
    ws.setStep(next);
  };
  const copyAction = action(t('copy_text'), () => void copy(ws.draftText), { disabled: !hasDraft });
  const completeAction = action(t('mark_complete'), () => void ws.markComplete(), {
    busyLabel: t('completing'),
    busy: ws.completing,
    disabled: !hasDraft,
  });
  const reviewAction = action(t('review_and_complete'), go(4, 5));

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
      const [label, busyLabel] = savingFirst ? ['save_draft', 'saving'] : RUNNING_ACTION[running];
      description = savingFirst ? t('guide_busy_saving') : t(`guide_busy_${running}`);
      primary = action(t(label), () => undefined, { busyLabel: t(busyLabel), busy: true });
      secondary = null;
      break;
    }
    case 'complete':
      description = t('guide_complete');
      primary = copyAction;
      secondary = action(t('open_draft'), () => ws.setStep(4));
      break;
    case 'goal':
      description = t('guide_goal');
      primary = action(t('continue_evidence'), go(1, 2));
      break;
    case 'evidence_chosen':
      description = t('guide_evidence_chosen');
      primary = action(t('continue_outline'), go(2, 3));
      break;
    case 'evidence_none':
      description = ws.searching ? t('guide_evidence_searching') : t('guide_evidence_none');
      primary = action(t('continue_outline'), () => undefined, { disabled: true });
      break;
    case 'outline_ready':
      description = t('guide_outline_ready');
      primary = action(t('continue_draft'), go(3, 4));
      break;
    case 'outline_none':
      description = t('guide_outline_none');
      primary = action(t('generate_outline'), () => void ws.generateOutline(), {
        busyLabel: t('generating'),
        busy: streaming && !ws.quickRunning,
        disabled: streaming || ws.chosen.length === 0,
      });
      break;
    case 'draft_unsaved':
    case 'draft_generated':
    case 'draft_kept':
      description = t(`guide_${row}`);
      primary = action(t('save_draft'), () => void ws.saveVersion(), { busyLabel: t('saving'), busy: ws.saving });
      secondary = reviewAction;
      break;
    case 'draft_saved':
      description = t('guide_draft_saved');
      primary = completeAction;
      secondary = reviewAction;
      break;
    case 'draft_none':
    case 'draft_no_evidence':
      description = row === 'draft_none' ? t('guide_draft_none') : t('guide_draft_no_evidence');
      primary = action(t('generate_draft'), () => void ws.generateDraft(), {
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
