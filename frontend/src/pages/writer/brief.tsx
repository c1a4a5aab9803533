import { useMemo, useRef, useState, type FormEvent, type ReactNode, type RefObject } from 'react';
import { useTranslations } from 'use-intl';
import { storedNowOf } from '../../api/errors';
import { useToast } from '../../api/toast';
import { Card } from '../../components/Card';
import { TextArea, TextInput } from '../../components/Controls';
import { Form, FormField } from '../../components/Form';
import { SectionHeader } from '../../components/SectionHeader';
import { TagsInput, type TagsInputHandle } from '../../components/TagsInput';
import { useUpdateOutputMutation, type Output, type OutputResponse } from '../../features/outputs';
import { baseFor } from '../../lib/storedBase';
import { sameWords, useDrafts, type Same } from '../../lib/useDrafts';
import type { StoredChange } from '../../lib/useStoredChange';
import { useBriefStoredElsewhere } from './storedElsewhere';
import styles from './writer.module.css';

// The output's brief: its title, goal and tags, as fields the person types in. The new-output
// form and the workspace's Goal step show the very same fields (the page keeps them mounted
// through the create and the move to the workspace), so that a key typed in one of them stays
// in it, with the caret, a running composition and the field's own undo history. Each field
// saves itself when it is left (the tags when they change); a save started while the output is
// being created waits for the create, and one that fails keeps the words in the field, unsaved,
// with the error beside it. The words live here, in the page, not in the Goal step: they stay
// through a change of step. The fields' saves go to the service one at a time, each built on the
// output as the page last knew it stored (the answer of the save before it, else the output as
// read), so that one typed on while another runs is never taken for a change made elsewhere;
// one that the service refuses as built on an older state keeps its words, and the page shows
// the output as stored now (`elsewhere`).

export type BriefPart = 'title' | 'goal' | 'tags';
const PARTS: readonly BriefPart[] = ['title', 'goal', 'tags'];

/** What the brief's fields hold. */
export interface BriefValues {
  title: string;
  goal: string;
  tags: readonly string[];
}

const NO_TAGS: readonly string[] = [];
const sameTags: Same<readonly string[]> = (a, b) => a.length === b.length && a.every((tag, index) => tag === b[index]);


/** The later of two states of the output (update times of one service compare as text). */
const newest = (a: Output | null, b: Output | null): Output | null =>
  !a || (b && b.output_id === a.output_id && a.updated_at < b.updated_at) ? b : a;

/** A save that could not be sent: there is no output to store it in (its create failed). */
const NOT_STORED = new Error('no output to store the brief in');

export interface BriefOptions {
  /** The output the brief belongs to, once it is on the page. */
  output: Output | null;
  /** What the fields hold before there is an output (the new-output page's address). */
  initial: BriefValues;
  /**
   * Where a save stores the brief: the output's id, at once or once the create that runs has
   * answered (null when it failed); null when nothing can store it now (no output, no create).
   */
  target: () => Promise<string | null> | null;
}

export interface Brief {
  title: string;
  goal: string;
  tags: readonly string[];
  setTitle(value: string): void;
  setGoal(value: string): void;
  /** A change of the tag list, which saves it. */
  changeTags(tags: string[]): void;
  /** The tag field holds text not added as a tag yet. */
  setTagTyped(typed: boolean): void;
  /** The person leaves a field: its words are saved (a blank title is not, and says so). */
  leave(part: 'title' | 'goal'): void;
  /** What the fields hold now, as a create sends it (a tag typed and not added stays in its field). */
  values(): BriefValues;
  /** The fields go with `creating`, the create of the output that stores them: a save started meanwhile follows it. */
  sendWith(creating: Promise<string | null>): void;
  /** Saves every field holding words the output does not store; true once all are stored. */
  saveAll(): Promise<boolean>;
  /** Adds the text typed in the tag field as a tag, as leaving the field does. */
  commitTypedTag(): void;
  /** A save of a field runs. */
  saving: boolean;
  /** A field holds words the output does not store (a save on its way, one that failed, a tag typed and not added). */
  unsaved: boolean;
  /** The fields whose last save failed: they show the error until a save stores their words. */
  failed: ReadonlySet<BriefPart>;
  /** The title was left blank: it is not stored, and the field says so. */
  titleBlank: boolean;
  setTitleBlank(blank: boolean): void;
  /** The fields, while they are on the page. */
  titleField: RefObject<HTMLInputElement | null>;
  goalField: RefObject<HTMLTextAreaElement | null>;
  tagsField: RefObject<TagsInputHandle | null>;
  /** The card holding the fields, while it is on the page. */
  card: RefObject<HTMLElement | null>;
  /** A key went into a field of the brief (`field`). */
  wroteIn(field: EventTarget): void;
  /**
   * The field that holds the brief's unsaved words, while it is on the page: the one last
   * written in when it holds some, else the first that holds some, else the one last written
   * in, else the title.
   */
  wordsField(): HTMLElement | null;
  /** The output as stored, as the brief's words build on it: a state stored elsewhere over words the fields hold. */
  elsewhere: StoredChange<Output>;
}

export function useBrief({ output, initial, target }: BriefOptions): Brief {
  const common = useTranslations('common');
  const toast = useToast();
  const [updateOutput] = useUpdateOutputMutation();

  // The output as stored, as far as the page knows: as read, or as the answer of the page's own
  // last save when that is newer (the reading after the save is still to come, or a reading that
  // left before the save answered after it). An older state never stands for what is stored:
  // words typed back to it would count as stored when the service holds the newer ones.
  const [answered, setAnswered] = useState<Output | null>(null);
  const known = newest(output, answered);
  // The stored values the fields follow until the person edits them: the output's, once there
  // is one, else what the page opened with. Each field shows what the person's keys made of it.
  const storedTitle = known ? (known.title ?? '') : initial.title;
  const storedGoal = known ? (known.goal ?? '') : initial.goal;
  const storedTexts = useMemo(() => ({ title: storedTitle, goal: storedGoal }), [storedTitle, storedGoal]);
  const storedTagList = known ? (known.tags ?? NO_TAGS) : initial.tags;
  const storedTags = useMemo(() => ({ tags: storedTagList }), [storedTagList]);
  const texts = useDrafts<string>(storedTexts, '', sameWords);
  const tagDrafts = useDrafts<readonly string[]>(storedTags, NO_TAGS, sameTags);
  const title = texts.value('title');
  const goal = texts.value('goal');
  const tags = tagDrafts.value('tags');

  const [tagTyped, setTagTyped] = useState(false);
  const [failed, setFailed] = useState<ReadonlySet<BriefPart>>(new Set());
  const [titleBlank, setTitleBlank] = useState(false);
  const titleField = useRef<HTMLInputElement>(null);
  const goalField = useRef<HTMLTextAreaElement>(null);
  const tagsField = useRef<TagsInputHandle>(null);
  const card = useRef<HTMLElement>(null);

  const live = useRef({ output: known, target });
  live.current = { output: known, target };

  const savingOf = (part: BriefPart) => (part === 'tags' ? tagDrafts.saving('tags') : texts.saving(part));
  /** Whether `part` holds words the output does not store, now (not as last rendered). */
  const unsavedNow = (part: BriefPart): boolean => {
    if (savingOf(part)) return true;
    const stored = live.current.output;
    if (part === 'tags') {
      if (!tagDrafts.unsaved('tags')) return false;
      return !stored || !sameTags(tagDrafts.value('tags'), stored.tags ?? NO_TAGS);
    }
    const value = texts.value(part);
    // a blank title is no words: the output keeps its title
    if (part === 'title' && !value.trim()) return false;
    if (!texts.unsaved(part)) return false;
    return !stored || value.trim() !== (stored[part] ?? '').trim();
  };

  const markFailed = (part: BriefPart, on: boolean) =>
    setFailed((current) => {
      if (current.has(part) === on) return current;
      const next = new Set(current);
      if (on) next.add(part);
      else next.delete(part);
      return next;
    });

  /** The saves of the fields, one after another. */
  const sending = useRef<Promise<unknown>>(Promise.resolve());
  const store = (part: BriefPart, where: Promise<string | null>) => async (value: string | readonly string[]) => {
    const id = await where;
    if (!id) throw NOT_STORED;
    const body = typeof value === 'string' ? { [part]: value.trim() } : { tags: [...value] };
    const send = sending.current.then(async () => {
      // built on the output as the page knows it stored once the save before has answered
      const base = elsewhere.baseNow() ?? live.current.output;
      const answer = await updateOutput({ id, ...body, ...(base ? { base: baseFor(base, body) } : {}) }).unwrap();
      elsewhere.stored(answer.output.updated_at, answer.output);
      setAnswered((before) => newest(before, answer.output));
    });
    sending.current = send.catch(() => undefined);
    await send;
  };

  /** A field holding no words the output does not store has no failed save to show. */
  const clearFailureWhenStored = (part: BriefPart) => {
    if (!unsavedNow(part)) markFailed(part, false);
  };

  /** Saves `part` when it holds words the output does not store; true once they are stored. */
  const save = async (part: BriefPart): Promise<boolean> => {
    clearFailureWhenStored(part);
    // the output changed elsewhere over words the fields hold: nothing stores them until the person says
    if (elsewhere.changedNow() !== null) return !unsavedNow(part);
    const where = live.current.target();
    // nothing stores them yet: the create will, and until then they keep the page
    if (!where) return !unsavedNow(part);
    if (part === 'title' && !texts.value('title').trim()) {
      setTitleBlank(true);
      return true;
    }
    if (!unsavedNow(part)) return true;
    try {
      if (part === 'tags') await tagDrafts.save('tags', store(part, where));
      else await texts.save(part, store(part, where));
      markFailed(part, false);
      return true;
    } catch (error) {
      // refused as built on an older state: the words stay, and the page shows the output as stored now
      const current = storedNowOf<OutputResponse>(error);
      if (current) {
        elsewhere.refused(current.output);
        return false;
      }
      // a create that failed says so itself; a save the service refused keeps its words here
      if (error !== NOT_STORED) {
        markFailed(part, true);
        toast.error(common('save_failed_retry'));
      }
      return false;
    }
  };

  const values = (): BriefValues => ({ title: texts.value('title'), goal: texts.value('goal'), tags: tagDrafts.value('tags') });
  const saving = PARTS.some(savingOf);
  const unsaved = tagTyped || PARTS.some(unsavedNow);
  // its methods keep their identity from render to render: the saves above call them as they answer
  const elsewhere = useBriefStoredElsewhere(output, { values, unsaved, saving });

  const lastWritten = useRef<HTMLElement | null>(null);
  const fieldOf = (part: BriefPart): HTMLElement | null =>
    part === 'title' ? titleField.current : part === 'goal' ? goalField.current : (tagsField.current?.input() ?? null);

  return {
    title,
    goal,
    tags,
    setTitle(value) {
      texts.set('title', value);
      if (value.trim()) setTitleBlank(false);
      clearFailureWhenStored('title');
    },
    setGoal(value) {
      texts.set('goal', value);
      clearFailureWhenStored('goal');
    },
    changeTags(next) {
      tagDrafts.set('tags', next);
      void save('tags');
    },
    setTagTyped,
    leave(part) {
      if (part === 'title' && !texts.value('title').trim()) {
        setTitleBlank(true);
        return;
      }
      void save(part);
    },
    values,
    sendWith(creating) {
      const sent = creating.then((id) => {
        if (!id) throw NOT_STORED;
      });
      // each field's save of what it holds now: the one a create sends
      void texts.save('title', () => sent).catch(() => undefined);
      void texts.save('goal', () => sent).catch(() => undefined);
      void tagDrafts.save('tags', () => sent).catch(() => undefined);
    },
    async saveAll() {
      tagsField.current?.commit();
      const results = await Promise.all(PARTS.map(save));
      return results.every(Boolean);
    },
    commitTypedTag: () => tagsField.current?.commit(),
    saving,
    unsaved,
    failed,
    titleBlank,
    setTitleBlank,
    titleField,
    goalField,
    tagsField,
    card,
    elsewhere,
    wroteIn(field) {
      if (field instanceof HTMLElement && PARTS.some((part) => fieldOf(part) === field)) lastWritten.current = field;
    },
    wordsField() {
      const holds = (part: BriefPart) => unsavedNow(part) || (part === 'tags' && tagTyped);
      const last = lastWritten.current?.isConnected ? lastWritten.current : null;
      const lastPart = PARTS.find((part) => fieldOf(part) === last);
      if (last && lastPart && holds(lastPart)) return last;
      const holding = PARTS.map((part) => (holds(part) ? fieldOf(part) : null)).find((field) => field?.isConnected);
      return holding ?? last ?? titleField.current;
    },
  };
}

export interface BriefCardProps {
  brief: Brief;
  /** The output's stored title, which a blank title keeps; null before the output exists. */
  storedTitle: string | null;
  /** The new-output form (not yet the workspace): the fields with their hints, the goal and tags only when `details` shows them. */
  newForm: boolean;
  details: boolean;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  /** Parts of the new-output form after the title (the type and the details toggle), keyed. */
  afterTitle?: ReactNode;
  /** Parts of the new-output form after the fields (its alert and its buttons), keyed. */
  footer?: ReactNode;
}

/**
 * The brief's fields in their card: on the new-output page the form, in the workspace the Goal
 * step. Both draw the same elements at the same places, so that the fields are kept as the one
 * becomes the other; what only one of them shows comes in keyed parts beside them.
 */
export function BriefCard({ brief, storedTitle, newForm, details, onSubmit, afterTitle, footer }: BriefCardProps) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const titleError = brief.failed.has('title')
    ? common('save_failed_retry')
    : brief.titleBlank
      ? storedTitle === null
        ? t('title_required')
        : t('title_kept', { title: storedTitle.trim() || common('untitled') })
      : undefined;
  return (
    <Card ref={brief.card} tone="raised" as="section" className={styles.stack} aria-labelledby={newForm ? undefined : 'goal-heading'} data-testid="brief">
      {newForm ? null : <SectionHeader key="heading" id="goal-heading" title={t('goal_heading')} size="md" />}
      <Form
        key="form"
        className={styles.form}
        onSubmit={onSubmit}
        onInput={(event) => brief.wroteIn(event.target)}
        noValidate
      >
        <FormField key="title" label={t('field_title')} htmlFor="output-title" required error={titleError}>
          <TextInput
            id="output-title"
            ref={brief.titleField}
            value={brief.title}
            placeholder={t('title_placeholder')}
            aria-required="true"
            onChange={(event) => brief.setTitle(event.target.value)}
            onBlur={() => brief.leave('title')}
            data-testid="title-field"
          />
        </FormField>
        {afterTitle}
        {details ? (
          <FormField
            key="goal"
            label={t('field_goal')}
            htmlFor="output-goal"
            optional={newForm}
            hint={newForm ? t('goal_hint') : undefined}
            error={brief.failed.has('goal') ? common('save_failed_retry') : undefined}
          >
            <TextArea
              id="output-goal"
              ref={brief.goalField}
              rows={newForm ? 3 : 2}
              value={brief.goal}
              placeholder={t('goal_placeholder')}
              onChange={(event) => brief.setGoal(event.target.value)}
              onBlur={() => brief.leave('goal')}
              data-testid="goal-field"
            />
          </FormField>
        ) : null}
        {details ? (
          <FormField
            key="tags"
            label={t('field_tags')}
            htmlFor="output-tags"
            optional={newForm}
            hint={newForm ? t('tags_hint') : undefined}
            error={brief.failed.has('tags') ? common('save_failed_retry') : undefined}
          >
            <TagsInput
              id="output-tags"
              ref={brief.tagsField}
              tags={brief.tags}
              onChange={brief.changeTags}
              onPendingChange={brief.setTagTyped}
              placeholder={t('tags_placeholder')}
            />
          </FormField>
        ) : null}
        {footer}
      </Form>
    </Card>
  );
}
