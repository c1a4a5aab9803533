import { handoffs } from '../../lib/handoff';

// The new-output page hands the output it created over to its workspace, which opens in its
// place: the person may go on typing while the output is created and while the page moves, and
// nothing typed may be lost. The hand-over holds the form as the output stores it, the form as
// it stands when the workspace takes over (the workspace stores the difference), and the caret
// in the goal, the one field of the form the workspace has, so that it opens with the caret
// where it was.

/** The fields of the new-output form that the output keeps and a change of it can store. */
export interface OutputForm {
  title: string;
  goal: string;
  tags: readonly string[];
}

export interface OutputHandoff {
  /** The form as the output stores it. */
  stored: OutputForm;
  /** The form now, with what was typed since. */
  latest: OutputForm;
  /** Where the caret was in the goal, when the person was typing there. */
  goalCaret: { start: number; end: number } | null;
}

/** The new-output page's hand-overs of the outputs it created, by output id. */
const outputHandoffs = handoffs<OutputHandoff>();
export const { offer: offerOutputHandoff, take: takeOutputHandoff, withdraw: withdrawOutputHandoff } = outputHandoffs;

/** What a change of the output stores of a form, as the service stores it. */
export interface OutputEdits {
  title?: string;
  goal?: string;
  tags?: string[];
}

/**
 * What `latest` changes of the output that stores `stored`, or null when nothing. A title
 * erased meanwhile keeps the stored one (an output always has a title).
 */
export function editsSince(stored: OutputForm, latest: OutputForm): OutputEdits | null {
  const edits: OutputEdits = {};
  const title = latest.title.trim();
  if (title && title !== stored.title.trim()) edits.title = title;
  if (latest.goal.trim() !== stored.goal.trim()) edits.goal = latest.goal.trim();
  if (latest.tags.join('\n') !== stored.tags.join('\n')) edits.tags = [...latest.tags];
  return Object.keys(edits).length > 0 ? edits : null;
}
