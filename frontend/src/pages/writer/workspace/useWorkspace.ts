import { skipToken } from '@reduxjs/toolkit/query';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslations } from 'use-intl';
import { storedNowOf } from '../../../api/errors';
import { READ_STORED_NOW, useStoredNow } from '../../../api/storedNow';
import { useToast } from '../../../api/toast';
import {
  citedCitations,
  draftHoldsEdits,
  draftInForce,
  evidenceList,
  normalizeCitations,
  parseOutline,
  questionBeforeGenerating,
  sameContent,
  selectionAfterSearch,
  stepsForVersion,
  StreamRunner,
  useCreateVersionMutation,
  useGetOutputQuery,
  useLazyGetVersionsQuery,
  useRetrieveEvidenceMutation,
  useStopGenerationMutation,
  useUpdateOutputMutation,
  type Citation,
  type EvidenceItem,
  type OutlineItem,
  type Output,
  type OutputResponse,
  type OutputVersion,
  type Step,
  type UnsavedState,
  type VersionContent,
  type WorkspaceQuestion,
  type WorkspaceUnsaved,
} from '../../../features/outputs';
import { useRegisterUnsavedChanges } from '../../../layout';
import type { FocusTarget } from '../../../lib/focus';
import { useStillMounted } from '../../../lib/useStillMounted';

// The state every step of the output workspace shares, and the actions that
// change it: evidence search, the three streamed generations, saving
// versions, completing and the quick draft.

/** The two parts of the workspace that a generation replaces and that hold edits until saved. */
export type WorkspacePart = 'outline' | 'draft';

/** A question before unsaved content is replaced (by a generation, a stored version), named by the words it is asked in. */
export interface Confirmation {
  question: WorkspaceQuestion;
  resolve: (answer: boolean) => void;
}

/**
 * An action that runs, one at a time: a generation from its confirmation to its end (the save
 * before it included), or completing the output. The fields take keys meanwhile, but for the
 * part a generation writes in place of what the page shows, which gives way to the generation
 * (its streamed text, or that it runs) until it has ended.
 */
export type Activity = 'outline' | 'draft' | 'polish' | 'quick' | 'complete';
/** A version of an output, as one key. */
const versionPair = (outputId: string, versionId: string | null | undefined) => `${outputId}:${versionId ?? ''}`;
/** What a part holds that the newest version does not: what a generation wrote, what an earlier version keeps, or the person's edits. */
type UnsavedContent = Exclude<UnsavedState, 'none'>;
const NOTHING_UNSAVED: ReadonlyMap<WorkspacePart, UnsavedContent> = new Map();
const PARTS: readonly WorkspacePart[] = ['outline', 'draft'];
/** How many times each part has changed: a save remembers the counts its content was taken at. */
type Changes = Record<WorkspacePart, number>;
/** The newest stored version the page knows of, and what it holds. */
interface Newest {
  id: string;
  content: VersionContent;
}
/**
 * The stored version the page's outline and draft build on, which a save names as its base: the
 * newest one the page has taken (shown as the output was read, stored itself, written by its own
 * generation, or taken by the person's "Save my version"); none (0) before the output has one.
 * Its number, once the page knows it (a generation's answer names only the version's id).
 */
interface BaseVersion {
  id: string | null;
  number: number | null;
}
const contentOf = (version: Pick<OutputVersion, 'outline' | 'body' | 'citations'>): VersionContent => ({
  outline: version.outline ?? [],
  body: version.body ?? '',
  citations: version.citations ?? [],
});
/** The parts in which `content` differs from `base`. */
const partsDiffering = (content: VersionContent, base: VersionContent | null): WorkspacePart[] => {
  if (!base) return [...PARTS];
  const differing: WorkspacePart[] = [];
  if (!sameContent({ ...base, outline: content.outline }, base)) differing.push('outline');
  if (!sameContent({ ...base, body: content.body, citations: content.citations }, base)) differing.push('draft');
  return differing;
};
/** The id of the version a generation's service stored, from its result. */
const storedVersionId = (result: Record<string, unknown> | null): string | null =>
  typeof result?.version_id === 'string' && result.version_id ? result.version_id : null;

const seg = encodeURIComponent;

/**
 * `outputId`: the output, or none yet (the new-output form, before its create has answered).
 * `wordsField`: the field the person writes the outline or the draft in, while it is on the
 * page; when a move's save fails and the person answers "Stay", the focus goes back to it.
 */
export function useWorkspace(outputId: string | null, sessionId: string | null, wordsField: FocusTarget) {
  const t = useTranslations('outputs');
  const toast = useToast();
  // the output as stored now: read as the page opens (the one it has just created is read by
  // then) and as the window comes back into focus
  const query = useGetOutputQuery(outputId ?? skipToken, READ_STORED_NOW);
  const output: Output | null = useStoredNow(query)?.output ?? null;
  const [retrieveEvidence] = useRetrieveEvidenceMutation();
  const [createVersion] = useCreateVersionMutation();
  const [readVersions] = useLazyGetVersionsQuery();
  const [updateOutput] = useUpdateOutputMutation();
  const [stopGeneration] = useStopGenerationMutation();

  const [step, setStepState] = useState<Step>(1);
  const [completed, setCompleted] = useState<Step[]>([1]);
  const [retrieved, setRetrieved] = useState<EvidenceItem[]>([]);
  const [manual, setManual] = useState<EvidenceItem[]>([]);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [warning, setWarning] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const [outline, setOutline] = useState<OutlineItem[]>([]);
  const [draft, setDraft] = useState<string | null>(null);
  const [citations, setCitations] = useState<Citation[]>([]);
  const [unsavedParts, setUnsavedParts] = useState<ReadonlyMap<WorkspacePart, UnsavedContent>>(NOTHING_UNSAVED);
  const unsaved = unsavedParts.size > 0;
  // the person's edits first, then what only an earlier version keeps, then what a generation wrote
  const unsavedState: UnsavedState = (['edited', 'kept', 'generated'] as const).find((kind) => [...unsavedParts.values()].includes(kind)) ?? 'none';
  const [shownVersion, setShownVersion] = useState<string | null>(null);
  /** The version the last draft generation stored, which the page showed as it ended. */
  const [generatedVersion, setGeneratedVersion] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [quickRunning, setQuickRunning] = useState(false);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  /**
   * A version stored elsewhere (another window) while the page held what no version has: the
   * page keeps its content, says so, and saves it on top only when the person says so.
   */
  const [storedElsewhere, setStoredElsewhere] = useState<OutputVersion | null>(null);
  const storedElsewhereNow = useRef<OutputVersion | null>(null);
  const holdElsewhere = useCallback((version: OutputVersion | null) => {
    storedElsewhereNow.current = version;
    setStoredElsewhere(version);
  }, []);
  /** The action that runs, from the moment a generation is confirmed until it ends, and while the output is completed. */
  const [activity, setActivity] = useState<Activity | null>(null);
  const locked = useRef(false);
  /**
   * The part a running generation writes in place of what the page shows, from its
   * confirmation to its end: that part is not on the page meanwhile (the step shows the
   * generation), so no key goes into what is replaced; every other field takes keys.
   */
  const [replacing, setReplacing] = useState<WorkspacePart | null>(null);
  const replacingNow = useRef<WorkspacePart | null>(null);

  const runner = useMemo(() => new StreamRunner(), []);
  const stream = useSyncExternalStore(runner.subscribe, runner.getState);
  useEffect(() => () => runner.abort(), [runner]);
  // Leaving the page stops its stream; a generation whose save before it ends once the page has
  // gone starts none.
  const mounted = useStillMounted();
  const startStream = useCallback(
    (path: string, body: unknown) => (mounted.current ? runner.start(path, body) : Promise.resolve(null)),
    [runner, mounted],
  );

  // Refs mirror the state that async actions read after awaiting.
  const live = useRef({ retrieved, manual, selection, outline, draft, citations, unsavedParts, output, searching, step });
  live.current = { retrieved, manual, selection, outline, draft, citations, unsavedParts, output, searching, step };

  const complete = useCallback((...steps: Step[]) => {
    setCompleted((current) => [...new Set([...current, ...steps])].sort() as Step[]);
  }, []);
  const setStep = useCallback((next: Step) => setStepState(next), []);

  const changes = useRef<Changes>({ outline: 0, draft: 0 });
  /** The newest version the page knows of: a save is skipped when the page holds just what it holds. */
  const newest = useRef<Newest | null>(null);
  /** The parts changed since `taken`. */
  const changedSince = useCallback((taken: Changes) => PARTS.filter((part) => changes.current[part] !== taken[part]), []);

  /**
   * The parts whose content, under whatever the person typed on top of it, is not in the newest
   * version: what a generation wrote that its service did not store, what an earlier version
   * keeps (a draft a new outline was generated over, a kept draft opened, an older version
   * shown). Each with the change it came at: a save taken from that change on stores it.
   */
  const notInNewest = useRef(new Map<WorkspacePart, number>());
  const markNotInNewest = useCallback((...parts: WorkspacePart[]) => {
    for (const part of parts) notInNewest.current.set(part, changes.current[part]);
  }, []);

  /** Shows a stored version's content and opens the steps it fills, staying on the step shown; leaves draft editing. */
  const applyVersion = useCallback(
    (version: Pick<OutputVersion, 'version_id' | 'outline' | 'body' | 'citations'>) => {
      for (const part of PARTS) changes.current[part] += 1;
      setShownVersion(version.version_id);
      setOutline(version.outline ?? []);
      // the shown version's body is the text in force, whichever version it is
      setDraft(version.body ?? '');
      setCitations(version.citations ?? []);
      setUnsavedParts(NOTHING_UNSAVED);
      setEditing(false);
      complete(...stepsForVersion(version).completed);
      // an older version shown: what it holds and the newest does not is asked about before a move
      notInNewest.current.clear();
      markNotInNewest(...partsDiffering(contentOf(version), newest.current?.content ?? null));
    },
    [complete, markNotInNewest],
  );

  /** Applies a version and opens the step it opens on: the latest version, when the page opens on the output. */
  const showVersion = useCallback(
    (version: Pick<OutputVersion, 'version_id' | 'outline' | 'body' | 'citations'>) => {
      applyVersion(version);
      const steps = stepsForVersion(version);
      setCompleted(steps.completed);
      setStepState(steps.current);
    },
    [applyVersion],
  );

  // The latest version, whenever it is one the page has not seen: a reading of the output
  // that answers late, with a version the page made or applied before, changes nothing.
  const known = useRef(new Set<string>());
  /** The highest version number the page has seen or stored. */
  const highest = useRef(0);
  const base = useRef<BaseVersion>({ id: null, number: 0 });
  /** The numbers of the versions the page has read or stored, by id. */
  const numbers = useRef(new Map<string, number>());
  const baseOn = useCallback((version: Pick<OutputVersion, 'version_id'> & Partial<Pick<OutputVersion, 'version_number'>>) => {
    if (version.version_number !== undefined) numbers.current.set(version.version_id, version.version_number);
    base.current = { id: version.version_id, number: numbers.current.get(version.version_id) ?? null };
  }, []);
  /** Whether the page has read the output: a version that comes after holds what the page may not have taken. */
  const readOnce = useRef(false);
  /**
   * Versions a service stored from what the page sent (a polished draft) that the page shows
   * once the output is read again, with the changes the page held when it sent it.
   */
  const toShow = useRef(new Map<string, Changes>());
  useEffect(() => {
    if (!output) return;
    const latest = output.latest_version;
    if (latest) {
      numbers.current.set(latest.version_id, latest.version_number);
      // the version the page builds on, by the id its generation answered: now with its number
      if (base.current.id === latest.version_id) base.current.number = latest.version_number;
    }
    // a reading that answers while an action runs is taken once it has ended: the version a
    // generation stored is known to the page only from the generation's own answer
    if (activity !== null) return;
    const pair = versionPair(output.output_id, output.latest_version?.version_id);
    if (known.current.has(pair)) return;
    known.current.add(pair);
    const version = output.latest_version;
    const readBefore = readOnce.current;
    readOnce.current = true;
    if (!version) return;
    // a reading that answers late, older than a version the page stored or saw since
    if (version.version_number < highest.current) return;
    highest.current = version.version_number;
    const shownBefore = readBefore || newest.current !== null;
    newest.current = { id: version.version_id, content: contentOf(version) };
    const taken = toShow.current.get(pair);
    toShow.current.delete(pair);
    if (taken) {
      // typed after the version's content was taken: the newer words stay on the page,
      // unsaved, with the version as the one they build on; else the version is shown on the
      // step the person is on
      baseOn(version);
      if (changedSince(taken).length > 0) setShownVersion(version.version_id);
      else applyVersion(version);
      return;
    }
    // a version stored elsewhere over content the page holds unsaved: the content stays
    if (shownBefore && live.current.unsavedParts.size > 0) {
      holdElsewhere(version);
      return;
    }
    holdElsewhere(null);
    baseOn(version);
    showVersion(version);
  }, [output, activity, changedSince, applyVersion, showVersion, holdElsewhere, baseOn]);
  // the page's content given up (nothing unsaved is left): the version stored elsewhere shows
  useEffect(() => {
    if (storedElsewhere && unsavedParts.size === 0 && !saving && activity === null) {
      holdElsewhere(null);
      baseOn(storedElsewhere);
      showVersion(storedElsewhere);
    }
  }, [storedElsewhere, unsavedParts, saving, activity, holdElsewhere, showVersion, baseOn]);

  const evidence = useMemo(() => evidenceList(retrieved, manual), [retrieved, manual]);
  const chosen = useMemo(() => evidence.filter((item) => selection.has(item.doc_id)), [evidence, selection]);
  const draftText = draftInForce(draft, output);
  const citationsInForce = citations.length > 0 ? citations : (output?.latest_version?.citations ?? []);
  const cited = useMemo(() => citedCitations(draftText, citationsInForce), [draftText, citationsInForce]);

  /** A part now differs from the saved version: by the person's edit, or by what a generation wrote in place of it. */
  const markUnsaved = useCallback((part: WorkspacePart, content: UnsavedContent = 'edited') => {
    changes.current[part] += 1;
    setUnsavedParts((parts) => (parts.get(part) === content ? parts : new Map(parts).set(part, content)));
  }, []);

  /** Clears the unsaved mark of the parts that have not changed since a save took them. */
  const settle = useCallback(
    (taken: Changes) => {
      const changed = changedSince(taken);
      setUnsavedParts((parts) => {
        const left = new Map([...parts].filter(([part]) => changed.includes(part)));
        return left.size === parts.size ? parts : left;
      });
    },
    [changedSince],
  );

  /** The person's edit of the draft text (the editor is not on the page while a generation replaces the draft). */
  const editDraft = useCallback(
    (text: string) => {
      if (replacingNow.current === 'draft') return;
      setDraft(text);
      markUnsaved('draft');
    },
    [markUnsaved],
  );

  /** The person's edit of the outline (its fields are not on the page while a generation replaces the outline). */
  const editOutline = useCallback(
    (items: OutlineItem[]) => {
      if (replacingNow.current === 'outline') return;
      setOutline(items);
      markUnsaved('outline');
    },
    [markUnsaved],
  );

  /**
   * Runs an action, one at a time: a generation from its confirmation to its end, completing
   * the output. An action run inside another (the quick draft's generations) is named by the
   * outer one. The fields go on taking keys; what is typed while an action runs stays on the
   * page, unsaved, unless the action sent it.
   */
  const whileLocked = useCallback(async <T>(what: Activity, run: () => Promise<T>): Promise<T> => {
    if (locked.current) return run();
    locked.current = true;
    setActivity(what);
    try {
      return await run();
    } finally {
      locked.current = false;
      setActivity(null);
    }
  }, []);

  /**
   * Runs a generation that writes `part` in place of what the page shows: from its
   * confirmation (the save before it included) to its end the part gives way to the
   * generation, so that nothing typed after the save is replaced by what it writes.
   */
  const whileReplacing = useCallback(async <T>(part: WorkspacePart, run: () => Promise<T>): Promise<T> => {
    const before = replacingNow.current;
    replacingNow.current = part;
    setReplacing(part);
    try {
      return await run();
    } finally {
      replacingNow.current = before;
      setReplacing(before);
    }
  }, []);

  // ---------------------------------------------------------------- confirmation

  /** What the outline and the draft now hold that no version has. */
  const unsavedNow = useCallback((): WorkspaceUnsaved => {
    const parts = live.current.unsavedParts;
    return { outline: parts.get('outline') ?? 'none', draft: parts.get('draft') ?? 'none', draftText: draftInForce(live.current.draft, live.current.output) };
  }, []);

  /** Asks `question` before unsaved content is replaced; no question goes on at once. */
  const confirmOverwrite = useCallback((question: WorkspaceQuestion | null): Promise<boolean> => {
    if (!question) return Promise.resolve(true);
    return new Promise<boolean>((resolve) => {
      setConfirmation((open) => {
        open?.resolve(false);
        return { question, resolve };
      });
    });
  }, []);

  const answerConfirmation = useCallback((answer: boolean) => {
    setConfirmation((open) => {
      open?.resolve(answer);
      return null;
    });
  }, []);

  // ---------------------------------------------------------------- evidence

  const searched = useRef(false);
  const searchEvidence = useCallback(async (): Promise<EvidenceItem[] | null> => {
    const current = live.current.output;
    if (!current || live.current.searching) return null;
    searched.current = true;
    setSearching(true);
    try {
      const query = current.goal?.trim() || current.title;
      const answer = await retrieveEvidence({ id: current.output_id, body: { query } }).unwrap();
      const found = answer.evidence ?? [];
      setSelection(selectionAfterSearch(live.current.retrieved, found, live.current.selection));
      setRetrieved(found);
      setWarning(answer.warning ?? null);
      complete(2);
      return found;
    } catch {
      setWarning(t('evidence_failed'));
      return null;
    } finally {
      setSearching(false);
    }
  }, [retrieveEvidence, complete, t]);

  const toggleChosen = useCallback((docId: string) => {
    setSelection((current) => {
      const next = new Set(current);
      if (next.has(docId)) next.delete(docId);
      else next.add(docId);
      return next;
    });
  }, []);

  /** Supporting content: a retrieved item only toggles; others join or leave the manual evidence. */
  const toggleSupport = useCallback(
    (item: EvidenceItem) => {
      if (live.current.retrieved.some((found) => found.doc_id === item.doc_id)) {
        toggleChosen(item.doc_id);
        return;
      }
      if (live.current.manual.some((known) => known.doc_id === item.doc_id)) {
        setManual((current) => current.filter((known) => known.doc_id !== item.doc_id));
        setSelection((current) => {
          const next = new Set(current);
          next.delete(item.doc_id);
          return next;
        });
        return;
      }
      setManual((current) => [...current, item]);
      setSelection((current) => new Set(current).add(item.doc_id));
    },
    [toggleChosen],
  );

  const selectAll = useCallback(() => setSelection(new Set(evidenceList(live.current.retrieved, live.current.manual).map((item) => item.doc_id))), []);
  const selectNone = useCallback(() => setSelection(new Set()), []);

  // ---------------------------------------------------------------- versions

  /** The outline, draft text and citations in force. */
  const contentInForce = useCallback((): VersionContent => {
    const current = live.current.output;
    return {
      outline: live.current.outline,
      body: draftInForce(live.current.draft, current),
      citations: live.current.citations.length > 0 ? live.current.citations : (current?.latest_version?.citations ?? []),
    };
  }, []);

  /**
   * The page holds `content`, taken at `taken`, as the stored version `versionId`: it is the
   * version shown, the parts not changed since are saved, and the steps it fills open. The
   * page stays as it is: the step, draft editing, the focus and the caret.
   */
  const heldAsVersion = useCallback(
    (versionId: string, content: VersionContent, taken: Changes) => {
      setShownVersion(versionId);
      settle(taken);
      complete(...stepsForVersion(content).completed);
      for (const [part, at] of notInNewest.current) if (at <= taken[part]) notInNewest.current.delete(part);
    },
    [settle, complete],
  );

  /**
   * The number of the version the content builds on, which a save names: read from the output's
   * versions when the page knows the version by its id alone (one its generation just stored);
   * null when it cannot be read (the save then names none).
   */
  const baseNumber = useCallback(
    async (outputId: string): Promise<number | null> => {
      const { id, number } = base.current;
      if (number !== null) return number;
      const list = await readVersions(outputId).unwrap().catch(() => null);
      for (const version of list?.versions ?? []) numbers.current.set(version.version_id, version.version_number);
      const found = id === null ? undefined : numbers.current.get(id);
      if (found !== undefined && base.current.id === id) base.current.number = found;
      return found ?? null;
    },
    [readVersions],
  );

  /** A version stored elsewhere, which the service answered as the newest when it refused a save built on an older one. */
  const takeElsewhere = useCallback(
    (version: OutputVersion) => {
      const current = live.current.output;
      numbers.current.set(version.version_id, version.version_number);
      if (current) known.current.add(versionPair(current.output_id, version.version_id));
      highest.current = Math.max(highest.current, version.version_number);
      newest.current = { id: version.version_id, content: contentOf(version) };
      holdElsewhere(version);
    },
    [holdElsewhere],
  );

  /** The save of a version that runs: a move away from the page waits for it. */
  const runningSave = useRef<Promise<boolean> | null>(null);

  /**
   * Saves the content in force as a version, unless the newest version holds just that (a draft
   * not changed since it was generated or saved): then nothing is sent. Either way the page
   * stays where the person is, and what was typed while the version was saved stays unsaved.
   */
  const storeVersion = useCallback(async (): Promise<boolean> => {
    const current = live.current.output;
    if (!current) return false;
    const content = contentInForce();
    const taken = { ...changes.current };
    const kept = newest.current;
    if (kept && sameContent(content, kept.content)) {
      holdElsewhere(null);
      baseOn({ version_id: kept.id });
      heldAsVersion(kept.id, content, taken);
      toast.success(t('saved'));
      return true;
    }
    const { body, citations: inForce } = content;
    setSaving(true);
    try {
      const builtOn = await baseNumber(current.output_id);
      const { version } = await createVersion({
        id: current.output_id,
        outline: content.outline,
        ...(body ? { body } : {}),
        citations: inForce,
        ...(builtOn === null ? {} : { base_version_number: builtOn }),
      }).unwrap();
      newest.current = { id: version.version_id, content };
      highest.current = Math.max(highest.current, version.version_number);
      baseOn(version);
      holdElsewhere(null);
      // the page shows what the version holds: reading the output again does not apply it,
      // which would take the editor (and anything typed since) from under the person's keys
      known.current.add(versionPair(current.output_id, version.version_id));
      heldAsVersion(version.version_id, content, taken);
      void query.refetch();
      toast.success(t('saved'));
      return true;
    } catch (error) {
      // refused as built on an older version: the content stays, and the page shows the newer one
      const stored = storedNowOf<OutputResponse>(error)?.output.latest_version;
      if (stored) takeElsewhere(stored);
      else toast.error(t('save_draft_failed'));
      return false;
    } finally {
      setSaving(false);
    }
  }, [contentInForce, createVersion, baseNumber, baseOn, takeElsewhere, heldAsVersion, holdElsewhere, query, toast, t]);

  const saveVersion = useCallback((): Promise<boolean> => {
    // one at a time: a save asked for while another runs builds on that one's answer
    const before = runningSave.current;
    const run = before ? before.then(storeVersion, storeVersion) : storeVersion();
    runningSave.current = run;
    void run.finally(() => {
      if (runningSave.current === run) runningSave.current = null;
    });
    return run;
  }, [storeVersion]);

  /** "Save my version": the page's content is stored on top of the version stored elsewhere, which it now builds on. */
  const saveMine = useCallback((): Promise<boolean> => {
    const other = storedElsewhereNow.current;
    if (other) baseOn(other);
    return saveVersion();
  }, [baseOn, saveVersion]);

  /** Completing that runs: answers whether it stored the version. */
  const runningCompletion = useRef<Promise<boolean> | null>(null);

  /**
   * The save the layout's guard runs before the person leaves the page. While a generation or a
   * polish runs, the move asks: "Stay" lets it go on, "Leave" stops it (`giveUpOnLeaving`). Completing, which
   * stores what the page holds on its own, is waited for, as a save that runs is (the guard
   * comes back for what was typed meanwhile). Then a part that differs from the newest version
   * is stored without a question only when it holds nothing but the person's own edits of stored
   * content: a part holding what a generation wrote and no version stores, or what only an
   * earlier version keeps, is asked about, even with the person's edits on top, and so is
   * everything after a save that failed. Content the newest version holds already sends nothing.
   */
  const saveBeforeLeaving = useCallback(async (): Promise<boolean> => {
    if (locked.current) return runningCompletion.current ?? false;
    const running = runningSave.current;
    if (running) return running;
    if (live.current.unsavedParts.size === 0) return true;
    // over a version stored elsewhere the person's say saves: the move asks
    if (storedElsewhereNow.current) return false;
    const differing = partsDiffering(contentInForce(), newest.current?.content ?? null);
    if (differing.some((part) => notInNewest.current.has(part))) return false;
    return saveVersion();
  }, [contentInForce, saveVersion]);
  /**
   * "Leave" while a generation or a polish runs: the page stops reading it and tells the service
   * to stop it, which then stores nothing of it however the model's answer goes on; the move
   * waits for the service's answer. A stop that fails lets the move go on: the page's stream is
   * aborted all the same.
   */
  const giveUpOnLeaving = useCallback(async (): Promise<void> => {
    const current = live.current.output;
    if (!runner.running || !current) return;
    runner.abort();
    await stopGeneration(current.output_id)
      .unwrap()
      .catch(() => undefined);
  }, [runner, stopGeneration]);
  // a change not saved, a save on its way, or an action that runs
  useRegisterUnsavedChanges(unsaved || saving || activity !== null, wordsField, saveBeforeLeaving, undefined, giveUpOnLeaving);

  /**
   * Keeps the content in force as a version before a generation replaces it, unless the
   * newest stored version holds just that (a draft not edited since it was generated or
   * saved); false when the save failed.
   */
  const keepInForce = useCallback(
    async (): Promise<boolean> => sameContent(contentInForce(), newest.current?.content ?? null) || saveVersion(),
    [contentInForce, saveVersion],
  );

  /**
   * A generation's service stores what it generated as a new version: the page, which shows
   * just that, knows it as the newest and never applies it again when the output is read.
   * True when the result names the version.
   */
  const storedByGeneration = useCallback((result: Record<string, unknown> | null, content: VersionContent): boolean => {
    const versionId = storedVersionId(result);
    const current = live.current.output;
    if (!versionId || !current) return false;
    known.current.add(versionPair(current.output_id, versionId));
    newest.current = { id: versionId, content };
    baseOn({ version_id: versionId });
    return true;
  }, [baseOn]);

  /**
   * Asks `question` before a stored version's content takes the place of unsaved content; goes
   * on at once when nothing is unsaved.
   */
  const confirmReplacing = useCallback(
    (question: WorkspaceQuestion): Promise<boolean> => confirmOverwrite(live.current.unsavedParts.size > 0 ? question : null),
    [confirmOverwrite],
  );

  /**
   * Opens the draft an earlier version keeps as the work in progress on top of the newest
   * version: its outline, body and citations are shown, on the step the person is on, and
   * what differs from the newest version is unsaved until a save stores it as the newest.
   */
  const openKeptVersion = useCallback(
    (version: Pick<OutputVersion, 'version_id' | 'outline' | 'body' | 'citations'>) => {
      applyVersion(version);
      const differing = partsDiffering(contentOf(version), newest.current?.content ?? null);
      setUnsavedParts(new Map(differing.map((part) => [part, 'kept'])));
    },
    [applyVersion],
  );

  /**
   * Saves the version, then marks the output complete and opens the Finalize step. The fields
   * take keys meanwhile: when something was typed after the save took the content, the page
   * stays where the person is, with the open editor and the words, unsaved (the next save
   * stores them); else the editor closes on nothing unsaved. A failure leaves the page as it
   * was, editing included.
   */
  const markComplete = useCallback(async () => {
    const current = live.current.output;
    if (!current || locked.current) return;
    let saved = false;
    const run = whileLocked('complete', async () => {
      const taken = { ...changes.current };
      saved = await saveVersion();
      if (!saved) return;
      try {
        await updateOutput({ id: current.output_id, status: 'complete' }).unwrap();
      } catch {
        toast.error(t('complete_failed'));
        return;
      }
      complete(4, 5);
      if (changedSince(taken).length === 0) {
        setEditing(false);
        setStepState(5);
      }
      void query.refetch();
      toast.success(t('saved'));
    });
    // a move waits until completing has ended, and goes on when the version holds the words
    const done = run.then(() => saved);
    runningCompletion.current = done;
    await done;
    if (runningCompletion.current === done) runningCompletion.current = null;
  }, [whileLocked, saveVersion, updateOutput, complete, changedSince, query, toast, t]);

  // ---------------------------------------------------------------- generation

  const generateOutline = useCallback(
    async (options: { evidence?: EvidenceItem[]; confirm?: boolean } = {}): Promise<OutlineItem[] | null> => {
      const current = live.current.output;
      // one the person starts waits for whatever runs; the quick draft's own runs inside it
      if (!current || runner.running || (options.confirm !== false && locked.current)) return null;
      if (options.confirm !== false && !(await confirmOverwrite(questionBeforeGenerating('outline', unsavedNow())))) return null;
      if (options.confirm !== false && locked.current) return null;
      return whileLocked('outline', () => whileReplacing('outline', async () => {
        // the service stores the new outline as a version without a body: the person's draft
        // is kept in a version of its own first
        if (draftHoldsEdits(unsavedNow()) && !(await keepInForce())) return null;
        const used = options.evidence ?? evidenceList(live.current.retrieved, live.current.manual).filter((item) => live.current.selection.has(item.doc_id));
        const outcome = await startStream(`/outputs/${seg(current.output_id)}/generate-outline`, {
          evidence_doc_ids: used.map((item) => item.doc_id),
        });
        if (!outcome || !outcome.content.trim()) return null;
        const items = parseOutline(outcome.content);
        if (items.length === 0) {
          toast.error(t('invalid_outline'));
          return null;
        }
        const { body: text, citations: inForce } = contentInForce();
        const stored = storedByGeneration(outcome.result, { outline: items, body: '', citations: [] });
        if (stored && text.trim()) {
          // the draft stays on the page as it is, held by the page since the newest version,
          // the new outline's, has no body: an earlier version keeps it, and a save stores it
          // with the new outline
          setDraft(text);
          setCitations(inForce);
          markUnsaved('draft', 'kept');
          markNotInNewest('draft');
        }
        setOutline(items);
        complete(3);
        if (stored) {
          // the newest version holds the outline the page shows: nothing of it is unsaved, and a
          // move stores nothing of it
          changes.current.outline += 1;
          notInNewest.current.delete('outline');
          setUnsavedParts((parts) => {
            if (!parts.has('outline')) return parts;
            const left = new Map(parts);
            left.delete('outline');
            return left;
          });
        } else {
          markUnsaved('outline', 'generated');
          markNotInNewest('outline');
        }
        return items;
      }));
    },
    [runner, startStream, confirmOverwrite, unsavedNow, whileLocked, whileReplacing, keepInForce, contentInForce, storedByGeneration, complete, markUnsaved, markNotInNewest, toast, t],
  );

  /**
   * A version a service stored with a new draft holds the outline as it was when the draft's
   * generation or polish took it: sections edited since are not in it, whatever stored them
   * meanwhile, so the outline stays unsaved.
   */
  const outlineEditedSince = useCallback((taken: number) => {
    if (changes.current.outline === taken) return;
    setUnsavedParts((parts) => (parts.has('outline') ? parts : new Map(parts).set('outline', 'edited')));
  }, []);

  /** Takes a generated draft and its citations; gives the citations the result names, or null. */
  const takeResult = useCallback((content: string, result: Record<string, unknown> | null): Citation[] | null => {
    changes.current.draft += 1;
    setDraft(content);
    setEditing(false);
    const list = normalizeCitations(result?.citations);
    if (list) setCitations(list);
    return list;
  }, []);

  const generateDraft = useCallback(
    async (options: { outline?: OutlineItem[]; evidence?: EvidenceItem[]; confirm?: boolean } = {}): Promise<string | null> => {
      const current = live.current.output;
      if (!current || runner.running || (options.confirm !== false && locked.current)) return null;
      if (options.confirm !== false && !(await confirmOverwrite(questionBeforeGenerating('draft', unsavedNow())))) return null;
      if (options.confirm !== false && locked.current) return null;
      return whileLocked('draft', () => whileReplacing('draft', async () => {
        if (live.current.unsavedParts.size > 0 && (live.current.draft ?? '').trim()) {
          if (!(await keepInForce())) return null;
        }
        const used = options.evidence ?? evidenceList(live.current.retrieved, live.current.manual).filter((item) => live.current.selection.has(item.doc_id));
        const outline = options.outline ?? live.current.outline;
        // the outline takes keys while the draft is written: what is typed in it from now on is not in the draft's version
        const outlineTaken = changes.current.outline;
        const outcome = await startStream(`/outputs/${seg(current.output_id)}/generate-draft`, {
          outline,
          evidence_doc_ids: used.map((item) => item.doc_id),
          ...(sessionId ? { session_id: sessionId } : {}),
        });
        if (!outcome || !outcome.content.trim()) return null;
        const list = takeResult(outcome.content, outcome.result);
        const content = { outline, body: outcome.content, citations: list ?? [] };
        complete(4);
        const versionId = storedVersionId(outcome.result);
        if (versionId && storedByGeneration(outcome.result, content)) {
          // the service stored the draft with the outline it was written from: the page holds
          // just that version, nothing unsaved
          heldAsVersion(versionId, content, { outline: outlineTaken, draft: changes.current.draft });
          setGeneratedVersion(versionId);
          outlineEditedSince(outlineTaken);
        } else {
          markUnsaved('draft', 'generated');
          markNotInNewest('draft');
        }
        return outcome.content;
      }));
    },
    [runner, startStream, confirmOverwrite, unsavedNow, whileLocked, whileReplacing, keepInForce, sessionId, takeResult, storedByGeneration, heldAsVersion, outlineEditedSince, complete, markUnsaved, markNotInNewest],
  );

  const polish = useCallback(async () => {
    const current = live.current.output;
    if (!current || runner.running || locked.current) return;
    await whileLocked('polish', () => whileReplacing('draft', async () => {
      const text = draftInForce(live.current.draft, current);
      if (!text.trim()) return;
      // the outline takes keys while the draft is polished: the polished version keeps the
      // outline as it is now (saved first when unsaved), and what is typed in it from now on
      // stays unsaved
      const outlineTaken = changes.current.outline;
      if (live.current.unsavedParts.size > 0 && !(await keepInForce())) return;
      const { citations: inForce } = contentInForce();
      const outcome = await startStream(`/outputs/${seg(current.output_id)}/polish-draft`, { body: text.trim(), citations: inForce });
      if (!outcome || !outcome.content.trim()) return;
      takeResult(outcome.content, outcome.result);
      const taken: Changes = { outline: outlineTaken, draft: changes.current.draft };
      // the service stored the polished draft as a version: reading the output again shows it
      const versionId = storedVersionId(outcome.result);
      if (versionId) {
        toShow.current.set(versionPair(current.output_id, versionId), taken);
        // the page's own version: what it holds from now on builds on it
        baseOn({ version_id: versionId });
      }
      settle(taken);
      for (const [part, at] of notInNewest.current) if (at <= taken[part]) notInNewest.current.delete(part);
      outlineEditedSince(outlineTaken);
      void query.refetch();
      toast.success(t('polished'));
    }));
  }, [runner, startStream, whileLocked, whileReplacing, keepInForce, contentInForce, takeResult, settle, outlineEditedSince, baseOn, query, toast, t]);

  const quickDraft = useCallback(async () => {
    const current = live.current.output;
    if (!current || quickRunning || runner.running || live.current.searching || locked.current) return;
    // it generates only what is missing (an outline, a draft) and asks once, up front, what
    // its outline generation would ask; a draft is generated only over a blank one, which
    // holds nothing to ask about, and the generations themselves ask nothing more
    const question = live.current.outline.length === 0 ? questionBeforeGenerating('outline', unsavedNow()) : null;
    if (!(await confirmOverwrite(question))) return;
    setQuickRunning(true);
    try {
      await whileLocked('quick', async () => {
        if (live.current.step === 1) {
          complete(1);
          setStepState(2);
        }
        const list = evidenceList(live.current.retrieved, live.current.manual);
        let used = list.filter((item) => live.current.selection.has(item.doc_id));
        if (used.length === 0) used = list;
        if (used.length === 0) {
          const chosenBefore = new Set(live.current.selection);
          const found = await searchEvidence();
          if (!found || found.length === 0) return;
          const picked = found.filter((item) => chosenBefore.has(item.doc_id));
          used = picked.length > 0 ? picked : found;
        }
        setStepState(3);
        let items: OutlineItem[] | null = live.current.outline.length > 0 ? live.current.outline : null;
        if (!items) items = await generateOutline({ evidence: used, confirm: false });
        if (!items) return;
        setStepState(4);
        if (!draftInForce(live.current.draft, live.current.output).trim()) {
          const text = await generateDraft({ outline: items, evidence: used, confirm: false });
          if (!text) return;
        }
        toast.success(t('quick_done'));
      });
    } finally {
      setQuickRunning(false);
    }
  }, [quickRunning, runner, unsavedNow, confirmOverwrite, whileLocked, complete, searchEvidence, generateOutline, generateDraft, toast, t]);

  return {
    query,
    output,
    runner,
    stream,
    step,
    setStep,
    completed,
    complete,
    evidence,
    chosen,
    retrieved,
    manual,
    selection,
    warning,
    searching,
    searched,
    searchEvidence,
    toggleChosen,
    toggleSupport,
    selectAll,
    selectNone,
    outline,
    draft,
    setDraft,
    draftText,
    citationsInForce,
    cited,
    unsaved,
    unsavedState,
    /** The draft shown is the one a draft generation stored as a version, not changed since. */
    generated: generatedVersion !== null && shownVersion === generatedVersion && !unsaved,
    editDraft,
    editOutline,
    activity,
    /** An action runs: no other starts meanwhile. */
    busy: activity !== null,
    replacing,
    shownVersion,
    applyVersion,
    openKeptVersion,
    storedElsewhere,
    confirmReplacing,
    editing,
    setEditing,
    saving,
    completing: activity === 'complete',
    quickRunning,
    saveVersion,
    saveMine,
    markComplete,
    generateOutline,
    generateDraft,
    polish,
    quickDraft,
    confirmation,
    answerConfirmation,
  };
}

export type Workspace = ReturnType<typeof useWorkspace>;
