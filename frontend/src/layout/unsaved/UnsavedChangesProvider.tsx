import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBlocker, useNavigate, type Location } from 'react-router';
import { useTranslations } from 'use-intl';
import { AUTH_CLEARED_EVENT, CONFIRM_AUTH_NAVIGATION_EVENT, onWindowEvent } from '../../api/windowEvents';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { isOwnAddressWrite } from '../../lib/queryState';
import { useCompositionEnd } from './compositionEnd';
import { inPageOrder } from './useWordsField';

// Guards unsaved work. In-app navigations (links, programmatic moves, the
// browser's back and forward buttons) are held by the router's blocker and
// asked about; leaving or reloading the page triggers the browser's own
// confirmation; the 401 redirect asks through "lumeth:confirm-auth-navigation".
//
// A lapsed sign-in (the 401 redirect) can store nothing: no part is saved then. A part that can
// keep its words through the sign-in (`keep`: the page that shows its item again afterwards
// holds them as unsaved and stores them) keeps them; only what no part could keep is asked
// about, with the signed-in layout and its words still on the page. Words still being composed
// by an input method are kept as the composition ends them.
//
// Each part of a page that holds edits registers on its own, and stays
// registered until it goes away: a "Leave" that keeps the page (a link to the
// page's own path with another query) leaves the guard armed for what is still
// on it. A page writing its own address (a consumed parameter, a filter, a tab)
// is not leaving and is never asked about. A field that saves itself when left
// hands its save over: before an in-app move it is saved, and only what is
// still unsaved then is asked about. A part with work on the service's side
// that "Leave" gives up (a generation that runs) hands over how it is given
// up: the move waits for it.
//
// Every registration names the field that holds its words: "Stay" gives the
// focus back to it (the field of the part whose save failed, else of the first
// part still holding words), never to the link or the button that raised the
// question, where one more press would only ask again or send again.

/** Saves what a field holds; true once every word of it is stored. */
export type SaveBeforeLeaving = () => Promise<boolean>;

/** The field that holds the words of a registration, once the page has rendered. */
export type WordsField = () => HTMLElement | null | undefined;

/**
 * Keeps what a part holds unsaved through a sign-in, for the user signed in now; true when every
 * word of it is kept (or there was nothing to keep). Runs while the sign-in is still the page's.
 */
export type KeepThroughSignIn = () => boolean;

/** Gives up what a part has running when the person answers "Leave"; resolves once that is done. */
export type GiveUpOnLeaving = () => Promise<void>;

interface Registration {
  dirty: boolean;
  field: WordsField;
  save?: SaveBeforeLeaving;
  keep?: KeepThroughSignIn;
  giveUp?: GiveUpOnLeaving;
}

interface UnsavedChangesState {
  register: (id: string, registration: Registration | null) => void;
  confirmIfDirty: (target?: string) => Promise<boolean>;
}

const UnsavedChangesContext = createContext<UnsavedChangesState | null>(null);

function useUnsavedChanges(): UnsavedChangesState {
  const value = useContext(UnsavedChangesContext);
  if (!value) throw new Error('useUnsavedChanges must be used within an UnsavedChangesProvider');
  return value;
}

/**
 * A part of a page reports whether it holds unsaved changes, and `field`, where its words are:
 * when the guard asks about them and the person answers "Stay", the focus goes back to it (for
 * a part with several fields, `useWordsField`). Going away (unmounting) withdraws the report.
 * A field that saves itself when it is left passes `save`, which the guard runs before an
 * in-app move instead of asking. A part that can keep its words through a lapsed sign-in passes
 * `keep`, which the guard runs instead of asking when the sign-in lapses. A part that has
 * something running on the service's side passes `giveUp`, which the guard runs when the person
 * answers "Leave", before the move.
 */
export function useRegisterUnsavedChanges(
  dirty: boolean,
  field: WordsField,
  save?: SaveBeforeLeaving,
  keep?: KeepThroughSignIn,
  giveUp?: GiveUpOnLeaving,
): void {
  const { register } = useUnsavedChanges();
  const id = useId();
  const live = useRef({ save, field, keep, giveUp });
  live.current = { save, field, keep, giveUp };
  const saves = save !== undefined;
  const keeps = keep !== undefined;
  const givesUp = giveUp !== undefined;
  useEffect(() => {
    register(id, {
      dirty,
      field: () => live.current.field(),
      save: saves ? () => live.current.save?.() ?? Promise.resolve(true) : undefined,
      keep: keeps ? () => live.current.keep?.() ?? false : undefined,
      giveUp: givesUp ? () => live.current.giveUp?.() ?? Promise.resolve() : undefined,
    });
  }, [id, dirty, saves, keeps, givesUp, register]);
  useEffect(() => () => register(id, null), [id, register]);
}

/** A save that runs, as the guard sees it. */
export interface SaveInFlight {
  /**
   * Runs a save of the part and answers whether it stored the words: `save` stored them unless
   * it rejects or answers `false`.
   */
  track(save: Promise<unknown>): Promise<boolean>;
  /**
   * The part's save before a move: the outcome of the save that runs, or false (the guard asks)
   * when none runs. A part whose save stores its words, and that then reports nothing unsaved,
   * lets the move through without a question; words it still holds are asked about.
   */
  wait: SaveBeforeLeaving;
}

/**
 * For a part that is saved by the person's press (a form that closes when it is saved, a page
 * with a Save button), not when it is left: a move while its save runs waits for that save
 * instead of asking about words that are on their way to being stored.
 */
export function useSaveInFlight(): SaveInFlight {
  const running = useRef(new Set<Promise<boolean>>());
  return useMemo(
    () => ({
      track(save) {
        const outcome = save.then(
          (answer) => answer !== false,
          () => false,
        );
        running.current.add(outcome);
        void outcome.then(() => running.current.delete(outcome));
        return outcome;
      },
      wait: () => {
        const saves = [...running.current];
        return saves.length === 0 ? Promise.resolve(false) : Promise.all(saves).then((outcomes) => outcomes.every(Boolean));
      },
    }),
    [],
  );
}

/** Resolves true at once when nothing is dirty, else saves what saves itself and asks about the rest. */
export function useConfirmIfDirty(): (target?: string) => Promise<boolean> {
  return useUnsavedChanges().confirmIfDirty;
}

/**
 * Runs `change`, which replaces or closes a part of the page (another item's form in place of
 * one, another selection's panel): when that part holds unsaved words, only after the
 * person agreed to the guard's question.
 */
export function useConfirmReplacing(): (partDirty: boolean, change: () => void) => void {
  const confirmIfDirty = useConfirmIfDirty();
  return useCallback(
    (partDirty: boolean, change: () => void) => {
      if (!partDirty) change();
      else void confirmIfDirty().then((agreed) => agreed && change());
    },
    [confirmIfDirty],
  );
}

/** How many times the fields that save themselves are saved before a move, while typing goes on. */
const SAVE_ROUNDS = 3;

/** A move to another address, or Back and Forward to another entry (of the same address too: a page of its own). */
const differs = (a: Location, b: Location, action: string) =>
  a.pathname !== b.pathname || a.search !== b.search || a.hash !== b.hash || (action === 'POP' && a.key !== b.key);

interface Question {
  resolve: (answer: boolean) => void;
  target?: string;
}

export function UnsavedChangesProvider({ children }: { children: ReactNode }) {
  const t = useTranslations('common');
  const navigate = useNavigate();
  const registrations = useRef(new Map<string, Registration>());
  const [question, setQuestion] = useState<Question | null>(null);
  const questionRef = useRef<Question | null>(null);
  /** An answered "yes" lets the navigation that follows it through, in the same task only. */
  const pass = useRef(false);
  /** The page is on its way out by a full navigation the person agreed to. */
  const unloading = useRef(false);
  /** The part whose save failed before the question: "Stay" gives its field the focus first. */
  const failed = useRef<Registration | null>(null);

  const dirtyNow = useCallback(() => [...registrations.current.values()].some((entry) => entry.dirty), []);

  /**
   * Where "Stay" puts the focus: in the field of the part whose save failed, else in the first
   * on the page of the fields of the parts still holding unsaved words.
   */
  const stayField = useCallback(() => {
    const own = failed.current?.field();
    if (own?.isConnected) return own;
    const fields = [...registrations.current.values()]
      .filter((entry) => entry.dirty)
      .map((entry) => entry.field())
      .filter((field): field is HTMLElement => Boolean(field?.isConnected));
    return fields.sort(inPageOrder)[0] ?? null;
  }, []);

  const register = useCallback((id: string, registration: Registration | null) => {
    if (registration) registrations.current.set(id, registration);
    else registrations.current.delete(id);
  }, []);

  const letNextThrough = useCallback(() => {
    pass.current = true;
    setTimeout(() => {
      pass.current = false;
    }, 0);
  }, []);

  // Resolves once React has committed the updates pending now: the registrations' effects run
  // before this provider's, so by then they tell what is left unsaved.
  const [commits, setCommits] = useState(0);
  const waitingForCommit = useRef<(() => void)[]>([]);
  useEffect(() => {
    for (const resolve of waitingForCommit.current.splice(0)) resolve();
  }, [commits]);
  const committed = useCallback(
    () =>
      new Promise<void>((resolve) => {
        waitingForCommit.current.push(resolve);
        setCommits((count) => count + 1);
      }),
    [],
  );

  /**
   * Saves every field that saves itself and holds edits; true when nothing unsaved is left
   * (every such save stored its words, and no other part is dirty). Words typed into a field
   * while its save ran are saved in another round; a person still typing after a few rounds
   * is asked instead, with the words on the page.
   */
  const saveWhatSavesItself = useCallback(async (): Promise<boolean> => {
    failed.current = null;
    for (let round = 0; round < SAVE_ROUNDS; round += 1) {
      const dirty = [...registrations.current.values()].filter((entry) => entry.dirty);
      const saving = dirty.filter((entry) => entry.save);
      if (saving.length === 0) return dirty.length === 0;
      const results = await Promise.all(saving.map((entry) => entry.save!().catch(() => false)));
      const refused = saving.find((_, index) => !results[index]);
      if (refused) {
        failed.current = refused;
        return false;
      }
      await committed();
    }
    return !dirtyNow();
  }, [committed, dirtyNow]);

  const blocker = useBlocker(({ currentLocation, nextLocation, historyAction }) => {
    if (!dirtyNow() || !differs(currentLocation, nextLocation, historyAction)) return false;
    if (pass.current) {
      pass.current = false;
      return false;
    }
    // the page's own write of its address (a parameter, a tab, the address of the item it made)
    const ownWrite = historyAction !== 'POP' && isOwnAddressWrite(nextLocation);
    return !ownWrite;
  });
  const blockerRef = useRef(blocker);
  blockerRef.current = blocker;

  // A held move first saves the fields that save themselves; only what is left unsaved asks.
  const [blockedAsks, setBlockedAsks] = useState(false);
  const blocked = blocker.state === 'blocked';
  useEffect(() => {
    if (!blocked) {
      setBlockedAsks(false);
      return;
    }
    let current = true;
    void saveWhatSavesItself().then((clean) => {
      if (!current || blockerRef.current.state !== 'blocked') return;
      if (clean) blockerRef.current.proceed();
      else setBlockedAsks(true);
    });
    return () => {
      current = false;
    };
  }, [blocked, saveWhatSavesItself]);

  const finishQuestion = useCallback((answer: boolean) => {
    const current = questionRef.current;
    questionRef.current = null;
    setQuestion(null);
    if (answer) letNextThrough();
    current?.resolve(answer);
    return current;
  }, [letNextThrough]);

  /** Asks the person, with nothing saved first; answers their choice. */
  const ask = useCallback(() => {
    questionRef.current?.resolve(false);
    return new Promise<boolean>((resolve) => {
      const next = { resolve };
      questionRef.current = next;
      setQuestion(next);
    });
  }, []);

  const confirmIfDirty = useCallback(
    (target?: string) => {
      if (!dirtyNow()) return Promise.resolve(true);
      questionRef.current?.resolve(false);
      return new Promise<boolean>((resolve) => {
        const next = { resolve, target };
        questionRef.current = next;
        void saveWhatSavesItself().then((clean) => {
          if (questionRef.current !== next) return;
          if (!clean) {
            setQuestion(next);
            return;
          }
          finishQuestion(true);
          if (target) navigate(target);
        });
      });
    },
    [dirtyNow, saveWhatSavesItself, finishQuestion, navigate],
  );

  useEffect(() => {
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (unloading.current || !dirtyNow()) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, [dirtyNow]);

  /**
   * The sign-in lapsed: once no composition runs, every part that can keeps its words; the person
   * is asked only about the parts that could not. True when the page may go to sign-in.
   */
  const composition = useCompositionEnd();
  /** Every part with words keeps what it can; answers the parts that could not. */
  const keepWhatKeeps = useCallback(() => [...registrations.current.values()].filter((entry) => entry.dirty && !(entry.keep?.() ?? false)), []);
  const throughSignIn = useCallback(async (): Promise<boolean> => {
    await composition.ended();
    failed.current = null;
    const left = keepWhatKeeps();
    if (left.length === 0) return true;
    // "Stay" gives the focus to the words that would go
    failed.current = left[0] ?? null;
    const agreed = await ask();
    // the words as they stand when the page goes
    if (agreed) keepWhatKeeps();
    return agreed;
  }, [ask, composition, keepWhatKeeps]);
  // The token forgotten another way (the current user refused, another account's token): the
  // signed-in layout goes away at once, with no time to ask; what can be kept is kept first.
  useEffect(() => onWindowEvent(AUTH_CLEARED_EVENT, () => void keepWhatKeeps()), [keepWhatKeeps]);

  /** The answers owed to the 401 redirects that asked. */
  const owedToRedirects = useRef(new Set<(answer: boolean) => void>());
  useEffect(
    () =>
      onWindowEvent(CONFIRM_AUTH_NAVIGATION_EVENT, (detail, event) => {
        event.preventDefault();
        const answer = (agreed: boolean) => {
          if (!owedToRedirects.current.delete(answer)) return;
          // the page is replaced next: the browser must not ask a second time
          if (agreed) unloading.current = true;
          detail.resolve?.(agreed);
        };
        owedToRedirects.current.add(answer);
        void throughSignIn().then(answer);
      }),
    [throughSignIn],
  );
  // The signed-in layout goes away as soon as the token is cleared, question and words with
  // it: a redirect still waiting is answered, with nothing left on the page to keep.
  useEffect(() => {
    const owed = owedToRedirects.current;
    return () => {
      for (const answer of [...owed]) answer(true);
    };
  }, []);

  /** "Leave" given, while the parts that have work running give it up: the question is closed meanwhile. */
  const [givingUp, setGivingUp] = useState(false);
  const leaveNow = () => {
    if (questionRef.current) {
      const current = finishQuestion(true);
      if (current?.target) navigate(current.target);
      return;
    }
    if (blockerRef.current.state === 'blocked') blockerRef.current.proceed();
  };
  const onLeave = () => {
    const giving = [...registrations.current.values()].filter((entry) => entry.dirty && entry.giveUp);
    if (giving.length === 0) return leaveNow();
    setGivingUp(true);
    void Promise.all(giving.map((entry) => entry.giveUp!().catch(() => undefined))).then(() => {
      setGivingUp(false);
      leaveNow();
    });
  };

  const onStay = () => {
    if (questionRef.current) finishQuestion(false);
    if (blockerRef.current.state === 'blocked') blockerRef.current.reset();
  };

  const value = useMemo(() => ({ register, confirmIfDirty }), [register, confirmIfDirty]);

  return (
    <UnsavedChangesContext.Provider value={value}>
      {children}
      <ConfirmDialog
        isOpen={!givingUp && (question !== null || (blocked && blockedAsks))}
        title={t('unsaved_changes_title')}
        description={t('unsaved_changes_description')}
        confirmLabel={t('leave')}
        cancelLabel={t('stay')}
        variant="danger"
        testIdBase="unsaved-changes"
        cancelFocus={stayField}
        onConfirm={onLeave}
        onCancel={onStay}
      />
    </UnsavedChangesContext.Provider>
  );
}
