import type { SessionViewState } from '../../../features/sessions';

// SLOT (voice conversation): the toggle beside the composer ("Voice"; "Text"
// while in voice mode) and, while voice mode is on, the voice panel that
// replaces the composer. The conversation renders `VoiceToggle` in the
// composer row and `VoicePanel` in place of the text area when `active`.
// A transcript is stored by the voice code and followed by
// `view.ops.extractAfterTranscript(text, role)` and `view.ops.reloadSession()`.
// Ending the session calls `onActiveChange(false)` first.

export interface VoiceToggleProps {
  view: SessionViewState;
  active: boolean;
  onActiveChange: (active: boolean) => void;
  /** A text turn is streaming. */
  busy: boolean;
}

export interface VoicePanelProps {
  view: SessionViewState;
  onActiveChange: (active: boolean) => void;
}

/** Stand-in until voice lands: nothing to toggle. */
export function VoiceToggle(_props: VoiceToggleProps) {
  return null;
}

export function VoicePanel(_props: VoicePanelProps) {
  return null;
}
