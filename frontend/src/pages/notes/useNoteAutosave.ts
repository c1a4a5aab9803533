import { useCallback, useEffect, useRef, useState } from 'react';
import { suggestTags, type UpdateNoteRequest } from '../../features/notes';
import { htmlPlainText } from '../../lib/noteBody';

// The note page's form and its autosave: every change restarts a two-second
// timer, and a form that differs from the last saved one is then saved as a
// new version. Edits made while a save runs are saved after it.

export const AUTOSAVE_DELAY_MS = 2000;

export interface NoteForm {
  title: string;
  /** The editor's HTML. */
  content: string;
  tags: string[];
  /** "auto" or a language code. */
  language: string;
}

/**
 * "changed": the note was changed elsewhere over the words the form holds, which no save sends
 * until the person says so; "gone": the note is no longer stored (deleted elsewhere, or its
 * folder file renamed or removed), and no save can store the words into it.
 */
export type SaveStatus = 'saved' | 'unsaved' | 'saving' | 'error' | 'changed' | 'gone';

/** Why no save sends the words the form holds. */
export type HeldBack = 'changed' | 'gone';

const EMPTY: NoteForm = { title: '', content: '', tags: [], language: 'auto' };

export function sameForm(a: NoteForm, b: NoteForm): boolean {
  return (
    a.title === b.title &&
    a.content === b.content &&
    a.language === b.language &&
    a.tags.length === b.tags.length &&
    a.tags.every((tag, index) => b.tags[index] === tag)
  );
}

/** True when there is nothing to save: a blank title and a body without text. */
export function isBlankNote(form: Pick<NoteForm, 'title' | 'content'>): boolean {
  return !form.title.trim() && !htmlPlainText(form.content).trim();
}

export interface SaveDecision {
  request: UpdateNoteRequest;
  /** The tags the form shows after the save. */
  tags: string[];
}

/**
 * The version to send: the body, the title, the language only when picked in
 * this visit, and the tags: the user's when changed in this visit, none when
 * the note came with tags, else up to five suggested from title and text.
 */
export function decideSave(
  form: NoteForm,
  visit: { tagsChanged: boolean; languageChosen: boolean; hadTags: boolean },
): SaveDecision {
  const request: UpdateNoteRequest = { body: form.content, title: form.title };
  if (visit.languageChosen && form.language !== 'auto') request.language_code = form.language;
  let tags = form.tags;
  if (visit.tagsChanged) request.tags = form.tags;
  else if (!visit.hadTags) {
    const suggested = suggestTags(form.title, htmlPlainText(form.content));
    if (suggested.length > 0) {
      request.tags = suggested;
      tags = suggested;
    }
  }
  return { request, tags };
}

export interface AutosaveOptions {
  /** Sends one version; rejects on failure. */
  save: (request: UpdateNoteRequest) => Promise<unknown>;
  /**
   * Why no save may send the words the form holds now, if any: the note was changed elsewhere
   * over them (until the person says they are to be saved in its place), or it is gone. The
   * words stay, unsaved. Asked before each save, and after a failed one (a refusal tells the
   * page so).
   */
  heldBack?: () => HeldBack | null;
}

const visitOf = (stored: NoteForm, edits: Partial<NoteForm> = {}, languageChosen = false) => ({
  tagsChanged: 'tags' in edits,
  languageChosen: languageChosen && (edits.language ?? stored.language) !== 'auto',
  hadTags: stored.tags.length > 0,
});

/**
 * The form of a note page. Until the note is loaded (or, on the new-note page, created and
 * adopted) changes only change the form; from then on they are saved.
 */
export function useNoteAutosave({ save, heldBack = () => null, initial = EMPTY }: AutosaveOptions & { initial?: NoteForm }) {
  const [form, setFormState] = useState<NoteForm>(initial);
  const [status, setStatus] = useState<SaveStatus>('saved');
  const [savedAt, setSavedAt] = useState<number | null>(null);
  /** What the last save met, while the status is "error". */
  const [failure, setFailure] = useState<unknown>(null);
  const [loaded, setLoaded] = useState(false);
  const formRef = useRef<NoteForm>(form);
  const baseline = useRef<NoteForm>(EMPTY);
  const visit = useRef(visitOf(EMPTY));
  /** The save being sent; a later save waits for it. */
  const inFlight = useRef<Promise<boolean> | null>(null);
  /** An edit the form takes in later (typed markdown); the note stays unsaved until then. */
  const held = useRef(false);
  const timer = useRef<number | undefined>(undefined);
  const loadedRef = useRef(false);
  const lastError = useRef<unknown>(null);
  const saveRef = useRef(save);
  saveRef.current = save;
  const heldBackRef = useRef(heldBack);
  heldBackRef.current = heldBack;

  const setForm = (next: NoteForm) => {
    formRef.current = next;
    setFormState(next);
  };

  /** The note as loaded: the form and the saved baseline, so that loading saves nothing. */
  const load = useCallback((next: NoteForm) => {
    window.clearTimeout(timer.current);
    formRef.current = next;
    baseline.current = next;
    visit.current = visitOf(next);
    held.current = false;
    setFormState(next);
    setStatus('saved');
    setSavedAt(null);
    loadedRef.current = true;
    setLoaded(true);
  }, []);

  /** The form as it stands now, ahead of the render that shows it. */
  const read = useCallback(() => formRef.current, []);

  /**
   * Saves the form when it differs from the last saved one; true when it is saved.
   * A call made while a save runs waits for it and then saves what the form holds
   * by then, so its answer is its own.
   */
  const runSave = useCallback(function run(extra?: Partial<NoteForm>): Promise<boolean> {
    const running = inFlight.current;
    if (running) return running.then(() => run(extra));
    if (!loadedRef.current) return Promise.resolve(false);
    const snapshot = { ...formRef.current, ...extra };
    if (sameForm(snapshot, baseline.current)) {
      setStatus(held.current ? 'unsaved' : 'saved');
      return Promise.resolve(true);
    }
    if (isBlankNote(snapshot)) return Promise.resolve(false);
    const heldBackNow = heldBackRef.current();
    if (heldBackNow) {
      setStatus(heldBackNow);
      return Promise.resolve(false);
    }
    const decision = decideSave(snapshot, visit.current);
    setStatus('saving');
    lastError.current = null;
    setFailure(null);
    // The body starts on the next microtask, so that its `finally` always clears the
    // promise recorded below, even when the save throws at once.
    const sending = Promise.resolve().then(async () => {
      try {
        await saveRef.current(decision.request);
        const saved = { ...snapshot, tags: decision.tags };
        baseline.current = saved;
        if (decision.tags !== snapshot.tags && sameForm({ ...formRef.current, tags: snapshot.tags }, snapshot)) {
          setForm({ ...formRef.current, tags: decision.tags });
        }
        setSavedAt(Date.now());
        // what was saved beside the form (a typed tag) counts as saved: its own field adds it
        setStatus(!held.current && sameForm({ ...formRef.current, ...extra }, saved) ? 'saved' : 'unsaved');
        return true;
      } catch (error) {
        lastError.current = error;
        // refused as built on an older state, or met a note that is gone: the page has learnt
        // it from the failure, and the words wait for the person's say
        const reason = heldBackRef.current();
        setFailure(reason ? null : error);
        setStatus(reason ?? 'error');
        return false;
      } finally {
        inFlight.current = null;
      }
    });
    inFlight.current = sending;
    return sending;
  }, []);

  const schedule = useCallback(() => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void runSave(), AUTOSAVE_DELAY_MS);
  }, [runSave]);

  /**
   * The note this page created takes the form over as it stands: the form keeps what the
   * person sees (the editor's own HTML, words typed since the create), with `patch` for what
   * the service decided (a detected language, the title it stores); `stored` becomes the
   * saved baseline, and what differs from it is unsaved and saved as any change is.
   * `edits` names the fields the person changed since the create was sent.
   */
  const adopt = useCallback(
    (stored: NoteForm, patch: Partial<NoteForm>, edits: Partial<NoteForm>, languageChosen: boolean) => {
      const next = { ...formRef.current, ...patch };
      formRef.current = next;
      baseline.current = stored;
      visit.current = visitOf(stored, edits, languageChosen);
      held.current = false;
      setFormState(next);
      setSavedAt(null);
      loadedRef.current = true;
      setLoaded(true);
      const same = sameForm(next, stored);
      setStatus(same ? 'saved' : 'unsaved');
      if (!same) schedule();
    },
    [schedule],
  );

  /** A change of the form by the user. */
  const change = useCallback(
    (patch: Partial<NoteForm>) => {
      if ('tags' in patch) visit.current.tagsChanged = true;
      if (patch.language !== undefined && patch.language !== 'auto') visit.current.languageChosen = true;
      held.current = false;
      setForm({ ...formRef.current, ...patch });
      if (!loadedRef.current) return;
      setStatus(heldBackRef.current() ?? 'unsaved');
      schedule();
    },
    [schedule],
  );

  /** An edit that becomes a change of the form shortly: the note shows unsaved meanwhile. */
  const hold = useCallback(() => {
    if (!loadedRef.current) return;
    held.current = true;
    setStatus(heldBackRef.current() ?? 'unsaved');
  }, []);

  /**
   * "Save now" and the force-save event. `extra` is saved with the form without changing it
   * (a tag typed and not added yet, which its field adds once it is stored).
   */
  const saveNow = useCallback(
    (extra?: Partial<NoteForm>) => {
      window.clearTimeout(timer.current);
      if (extra && 'tags' in extra) visit.current.tagsChanged = true;
      return runSave(extra);
    },
    [runSave],
  );

  /**
   * Saves the form with a new title at once (after a save that runs); answers whether that
   * title is stored. An unchanged title sends nothing. On failure the form takes the stored
   * title back (the caller keeps the typed one in its field) and the failure is answered. Held
   * back (`heldBack`), it sends nothing and answers so: the caller keeps the title in its field.
   */
  const saveTitle = useCallback(
    async (title: string): Promise<{ ok: boolean; error?: unknown; held?: boolean }> => {
      if (title === baseline.current.title && inFlight.current === null) return { ok: true };
      if (heldBackRef.current()) return { ok: false, held: true };
      window.clearTimeout(timer.current);
      if (formRef.current.title !== title) setForm({ ...formRef.current, title });
      // another title's save that runs may fail and take its title back: what counts is
      // whether this title is the stored one once the saves end
      const saved = await runSave();
      if (saved && baseline.current.title === title) return { ok: true };
      if (!saved && heldBackRef.current()) return { ok: false, held: true };
      const error = lastError.current;
      if (formRef.current.title === title) {
        setForm({ ...formRef.current, title: baseline.current.title });
        setStatus(!held.current && sameForm(formRef.current, baseline.current) ? 'saved' : 'unsaved');
      }
      return { ok: false, error };
    },
    [runSave],
  );

  /**
   * The person keeps their version over one stored elsewhere: from now on the saves store every
   * field the page shows, the tags and a language that is set included, not only those changed here.
   */
  const claimEveryField = useCallback(() => {
    visit.current.tagsChanged = true;
    if (formRef.current.language !== 'auto') visit.current.languageChosen = true;
  }, []);

  /**
   * What the form holds that no save has stored, with `extra` (words typed beside the form: an
   * open title field, a tag not added yet), and whether the tags and the language are the
   * person's own: null when the form is the saved one.
   */
  const unsavedWords = useCallback((extra?: Partial<NoteForm>) => {
    const form = { ...formRef.current, ...extra };
    if (loadedRef.current && sameForm(form, baseline.current)) return null;
    return {
      form,
      tagsChanged: visit.current.tagsChanged || (extra !== undefined && 'tags' in extra),
      languageChosen: visit.current.languageChosen,
    };
  }, []);

  /**
   * Words kept from an earlier visit (through a lapsed sign-in) become the form, as the person's
   * changes over the note as loaded: unsaved, and saved at once (unless held back).
   */
  const restore = useCallback(
    (kept: NoteForm, own: { tagsChanged: boolean; languageChosen: boolean }) => {
      if (own.tagsChanged) visit.current.tagsChanged = true;
      if (own.languageChosen && kept.language !== 'auto') visit.current.languageChosen = true;
      held.current = false;
      setForm(kept);
      if (!loadedRef.current) return;
      if (sameForm(kept, baseline.current)) {
        setStatus('saved');
        return;
      }
      setStatus('unsaved');
      void runSave();
    },
    [runSave],
  );

  useEffect(() => () => window.clearTimeout(timer.current), []);

  /** Stops a pending autosave (the note is being deleted). */
  const cancel = useCallback(() => {
    window.clearTimeout(timer.current);
    loadedRef.current = false;
  }, []);

  return { form, status, failure, savedAt, loaded, load, adopt, read, change, hold, saveNow, saveTitle, claimEveryField, unsavedWords, restore, cancel };
}
