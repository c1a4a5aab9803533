import { Paperclip } from 'lucide-react';
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type MouseEvent } from 'react';
import { flushSync } from 'react-dom';
import { Link, useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { useCreateNoteMutation, useUpdateNoteMutation } from '../features/notes';
import {
  sourceProcessingState,
  useCreateUrlSourceMutation,
  useGetSourcesQuery,
  useUploadFileMutation,
} from '../features/sources';
import { showToast } from '../api/toast';
import { OPEN_CAPTURE_EVENT, onWindowEvent } from '../api/windowEvents';
import { Button } from '../components/Button';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { Modal } from '../components/Modal';
import { useLocale } from '../i18n/LocaleProvider';
import { addQueryParam } from '../lib/documents';
import { restingPlace } from '../lib/focus';
import { useCreateThenOpen } from '../lib/useCreateThenOpen';
import {
  CAPTURE_ACCEPT,
  detectUrl,
  holdsUnsaved,
  nextCapture,
  noteNoLongerAsStored,
  settleCapture,
  urlRefusal,
  type CaptureSend,
  type StoredCapture,
  type UrlRefusal,
} from './capture';
import { useProject } from './project/ProjectProvider';
import styles from './CaptureSheet.module.css';

interface Saved {
  message: string;
  path: string;
  /** What a text capture's words were stored as (none for a file). */
  made?: StoredCapture;
}

/** A text capture stored: the words it sent, and what they were stored as. */
interface StoredText {
  sent: string;
  made: StoredCapture;
}

/** A file stored while the field holds words: the sheet stays with them, and the saved page does not open. */
class StaysWithWords extends Error {}

export function CaptureSheet() {
  const t = useTranslations('inbox');
  const common = useTranslations('common');
  const location = useLocation();
  const navigate = useNavigate();
  const { locale } = useLocale();
  const { scope, scopeQueryParams } = useProject();
  const [open, setOpen] = useState(false);
  const [firstValue, setFirstValue] = useState(false);
  const [text, setText] = useState('');
  // closing with words asks first; `to` is the page a link in the sheet opens once they are left
  const [asking, setAsking] = useState<{ to: string | null } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const [createNote, noteState] = useCreateNoteMutation();
  const [updateNote, versionState] = useUpdateNoteMutation();
  const [createUrlSource, urlState] = useCreateUrlSourceMutation();
  const [uploadFile, uploadState] = useUploadFileMutation();
  const opener = useCreateThenOpen<'capture'>();
  const [openingSaved, setOpeningSaved] = useState(false);
  const saving = noteState.isLoading || versionState.isLoading || urlState.isLoading || uploadState.isLoading || opener.pending !== null;
  // The field takes keys through every capture: a text capture takes out of it only the words
  // it sent, once they are stored, and the rest stays. Words sent that were changed in the field
  // meanwhile stay, all of them: the field then says what they were stored as, and builds on it
  // (the next press stores them as the note's next version). Under a running composition the
  // field is left alone (a change of its value would end the composition): the capture settles
  // when the composition ends.
  const composing = useRef(false);
  const storedWhileComposing = useRef<StoredText | null>(null);
  const [builds, setBuilds] = useState<StoredCapture | null>(null);
  // the sheet closes after a capture that sent all its words: the focus then rests on the page,
  // not on the control that opened the sheet (one more Space there would open it again)
  const closedByCapture = useRef(false);
  const recent = useGetSourcesQuery({ limit: 3, ...scopeQueryParams }, { skip: !open });
  const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
  const { url, isUrl } = detectUrl(text);
  const unsaved = holdsUnsaved(text, builds);
  // words that build on a stored note are its next version, whatever they look like
  const asNote = builds?.kind === 'note';
  // the service's refusal of an address, said at the field while the field holds that address
  const [refused, setRefused] = useState<(UrlRefusal & { text: string }) | null>(null);
  const refusal = refused && refused.text === text ? refused : null;
  const here = `${location.pathname}${location.search}${location.hash}`;

  useEffect(
    () =>
      onWindowEvent(OPEN_CAPTURE_EVENT, (detail) => {
        setFirstValue(detail?.mode === 'first-value');
        setOpen(true);
      }),
    [],
  );

  // The sheet stays over the pages the person moves between, words and all, but a reload or a
  // closed window would lose them: the browser asks first.
  const holdsWords = open && unsaved;
  useEffect(() => {
    if (!holdsWords) return;
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [holdsWords]);

  // closing gives the words up (asked first when there are any) or follows a capture that
  // sent them all
  const finish = () => {
    setOpen(false);
    setText('');
    setAsking(null);
    setFirstValue(false);
    setOpeningSaved(false);
    setRefused(null);
    setBuilds(null);
    storedWhileComposing.current = null;
  };

  const requestClose = () => {
    if (saving) return;
    if (unsaved) setAsking({ to: null });
    else finish();
  };

  /** A link in the sheet closes it as it opens its page: like closing, it asks about words in the field, and waits for a capture. */
  const closeBy = (to: string) => (event: MouseEvent<HTMLAnchorElement>) => {
    // opened in another tab or window: the sheet stays
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    if (saving || unsaved) event.preventDefault();
    if (saving) return;
    if (unsaved) setAsking({ to });
    else finish();
  };

  const leave = () => {
    const to = asking?.to ?? null;
    finish();
    if (to) void navigate(to);
  };

  /**
   * A capture failed: an address the service refuses says why at the field (a retry offered only
   * when the same address may be stored later); a note's next version refused because the note
   * was changed or removed elsewhere says so, and the words become a capture of their own; any
   * other failure says to try again. `sent` is the text sent (null for a file).
   */
  const failed = (error: unknown, sent: string | null, capture: CaptureSend | null, over: StoredCapture | null) => {
    if (capture?.kind === 'version' && over?.kind === 'note' && noteNoLongerAsStored(error)) {
      setBuilds({ kind: 'changed', title: over.title });
      return;
    }
    const refusedUrl = capture?.kind === 'url' ? urlRefusal(error, capture.url) : null;
    if (!refusedUrl) {
      showToast({ type: 'error', messageKey: 'save_failed_retry' });
      return;
    }
    // said over the field as it is now: an address changed while it was sent is one not checked yet
    const now = textArea.current?.value ?? sent!;
    setRefused({ ...refusedUrl, retry: refusedUrl.retry || now !== sent, text: now });
  };

  /**
   * Settles the field on a stored text capture: the words sent leave it (the rest and the caret
   * stay where they are), or, changed meanwhile, stay with what they build on. Answers what the
   * field builds on now.
   */
  const settle = ({ sent, made }: StoredText) => {
    const field = textArea.current;
    if (!field) return null;
    const settled = settleCapture({ text: field.value, start: field.selectionStart, end: field.selectionEnd }, sent, made);
    const changed = settled.field.text !== field.value;
    flushSync(() => {
      setBuilds(settled.builds);
      if (changed) setText(settled.field.text);
    });
    if (changed) field.setSelectionRange(settled.field.start, settled.field.end);
    return settled.builds;
  };

  /**
   * Whether the field holds words that are not stored once the capture just stored (`stored`;
   * null for a file, which is not the text) has settled it. Read from the field itself, in the
   * task the answer came in: a key has changed it before the sheet renders again, and none comes
   * between this reading and the change made here. `over` is what the field built on at the press.
   */
  const wordsLeft = (stored: StoredText | null, over: StoredCapture | null) => {
    const field = textArea.current;
    if (!field) return false;
    if (stored === null) return holdsUnsaved(field.value, over);
    // a composition runs: its words are being typed, and the capture settles when it ends
    if (composing.current) {
      storedWhileComposing.current = stored;
      return true;
    }
    const buildsNow = settle(stored);
    return holdsUnsaved(field.value, buildsNow);
  };

  /**
   * Sends one capture; `request` answers the success message and the saved item's page, and
   * `sent` is the text it sends (null for a file). A capture clears only what it sent: when the
   * field holds other words once it is stored (a file dropped or pasted while typing, or keys
   * typed while it was sent), the sheet stays open with them and the caret, and the saved page
   * does not open; the file is in the recent captures, linked. Otherwise the sheet closes, and
   * in "first-value" mode the saved item's page opens on top of the current one: the sheet
   * stays, busy, until it has come, so that a press meanwhile sends nothing more; words typed
   * meanwhile stay in it, over the page opened. `capture` is what a text capture sends (null for
   * a file).
   */
  const send = async (sent: string | null, capture: CaptureSend | null, request: () => Promise<Saved>) => {
    const over = builds;
    const stored = (saved: Saved) => (sent !== null && saved.made ? { sent, made: saved.made } : null);
    if (!firstValue) {
      try {
        const saved = await request();
        showToast({ type: 'success', message: saved.message });
        // no key lands in a field that is going
        if (!wordsLeft(stored(saved), over)) {
          closedByCapture.current = true;
          flushSync(finish);
        }
      } catch (error) {
        failed(error, sent, capture, over);
      }
      return;
    }
    await opener.run(
      'capture',
      async () => {
        const saved = await request();
        showToast({ type: 'success', message: saved.message });
        if (wordsLeft(stored(saved), over)) throw new StaysWithWords();
        flushSync(() => {
          setText('');
          setOpeningSaved(true);
        });
        return saved.path;
      },
      (error) => {
        if (!(error instanceof StaysWithWords)) failed(error, sent, capture, over);
      },
    );
  };
  // the saved item's page has come (or the person went elsewhere first): the sheet closes, in the
  // render that shows the new address, unless words were typed in it meanwhile
  const moved = openingSaved && opener.pending === null;
  const closing = moved && !unsaved;
  useEffect(() => {
    if (!moved) return;
    if (closing) finish();
    else setOpeningSaved(false);
    // the move decides, with the words the field holds then
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [moved]);

  // a composition ends: a capture stored while it ran settles the field now
  const onCompositionEnd = () => {
    composing.current = false;
    const stored = storedWhileComposing.current;
    storedWhileComposing.current = null;
    if (stored !== null) settle(stored);
  };

  const save = () => {
    if (saving || (refusal && !refusal.retry)) return;
    const capture = nextCapture(text, builds, t('quick_note'));
    if (capture.kind === 'nothing') return;
    setRefused(null);
    const words = text.trim();
    void send(text, capture, async (): Promise<Saved> => {
      if (capture.kind === 'url') {
        const created = await createUrlSource({ url: capture.url, project_id: projectId }).unwrap();
        return { message: t('saved_url'), path: `/sources/${encodeURIComponent(created.source_id)}`, made: { kind: 'url', url: words } };
      }
      const { title, body } = capture;
      if (capture.kind === 'version') {
        const { noteId } = capture;
        const version = await updateNote({ id: noteId, body, title, language_code: locale, base_version_number: capture.base }).unwrap();
        return {
          message: t('saved_note_changes'),
          path: `/notes/${encodeURIComponent(noteId)}`,
          made: { kind: 'note', noteId, version: version.version_number, body, title },
        };
      }
      const created = await createNote({ title, body, language_code: locale, ...(projectId ? { project_id: projectId } : {}) }).unwrap();
      return {
        message: t('saved_note'),
        path: `/notes/${encodeURIComponent(created.note_id)}`,
        made: { kind: 'note', noteId: created.note_id, version: created.version_number, body, title },
      };
    });
  };

  const upload = (file: File | undefined) => {
    if (!file || saving) return;
    void send(null, null, async () => {
      const created = await uploadFile({ file, project_id: projectId }).unwrap();
      return { message: t('saved_file'), path: `/sources/${encodeURIComponent(created.source_id)}` };
    });
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (saving) return;
    upload(event.dataTransfer.files[0]);
  };

  // a pasted file is sent (one capture at a time); pasted text is typing, which the field takes
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const file = event.clipboardData.files[0];
    if (!file) return;
    event.preventDefault();
    upload(file);
  };

  const sources = recent.data?.items ?? [];

  return (
    <>
      <Modal
        open={open && !closing}
        onOpenChange={(next) => (next ? setOpen(true) : requestClose())}
        title={t('title')}
        width="sheet"
        locked={saving}
        data-testid="capture-sheet"
        contentProps={{
          onOpenAutoFocus: (event) => {
            event.preventDefault();
            textArea.current?.focus();
          },
          onCloseAutoFocus: (event) => {
            if (!closedByCapture.current) return;
            closedByCapture.current = false;
            event.preventDefault();
            const heading = document.querySelector<HTMLElement>('main h1');
            (restingPlace(heading) ?? document.getElementById('main-content'))?.focus();
          },
        }}
      >
        <div
          className={styles.dropZone}
          aria-busy={saving || undefined}
          onDragOver={(event) => event.preventDefault()}
          onDrop={onDrop}
        >
          <label htmlFor="capture-text" className="sr-only">
            {t('capture_label')}
          </label>
          <textarea
            id="capture-text"
            ref={textArea}
            className={styles.text}
            value={text}
            placeholder={t('capture_hint')}
            aria-describedby={['capture-hint', builds ? 'capture-stored' : null, refusal ? 'capture-refused' : null].filter(Boolean).join(' ')}
            // keeps the focus and takes keys through every capture: a file dropped or pasted
            // while typing, or a text sent, leaves the caret in the field
            onChange={(event) => setText(event.target.value)}
            onCompositionStart={() => (composing.current = true)}
            onCompositionEnd={onCompositionEnd}
            onPaste={onPaste}
            rows={6}
          />
          <div id="capture-hint" className={styles.hint}>
            {asNote ? null : text.trim() ? (
              isUrl && url ? (
                <>
                  <span className={styles.detected}>{t('url_detected', { url })}</span>
                  {/* a refused address is not saved: the refusal beside it says why */}
                  {refusal ? null : <span>{t('hint_url')}</span>}
                </>
              ) : (
                <span>{t('hint_note')}</span>
              )
            ) : (
              <span>{t('capture_hint')}</span>
            )}
          </div>
          {builds ? (
            <p id="capture-stored" role={builds.kind === 'changed' ? 'alert' : 'status'} className={styles.stored} data-testid="capture-stored">
              {builds.kind === 'note'
                ? t('stored_as_note', { title: builds.title })
                : builds.kind === 'url'
                  ? t('stored_as_url', { url: builds.url })
                  : t('stored_note_changed', { title: builds.title })}
            </p>
          ) : null}
          {refusal ? (
            <p id="capture-refused" role="alert" className={styles.refused}>
              {t(refusal.key)}
            </p>
          ) : null}
          <div className={styles.controls}>
            <input
              ref={fileInput}
              type="file"
              accept={CAPTURE_ACCEPT}
              hidden
              onChange={(event) => {
                upload(event.target.files?.[0]);
                event.target.value = '';
                // the file is chosen: the keys that follow go on with the text, at its caret
                textArea.current?.focus();
              }}
            />
            <Button variant="ghost" disabled={saving} onClick={() => fileInput.current?.click()}>
              <Paperclip size={16} aria-hidden="true" />
              {t('attach_file')}
            </Button>
            <Button variant="primary" loading={saving} disabled={!unsaved || (refusal !== null && !refusal.retry)} onClick={save}>
              {saving ? t('saving') : isUrl && !asNote ? t('save_url') : t('save_note')}
            </Button>
          </div>
        </div>
        <section className={styles.recent} aria-labelledby="capture-recent">
          <div className={styles.recentHeader}>
            <h3 id="capture-recent" className={styles.recentTitle}>
              {t('recent_title')}
            </h3>
            <Link to="/library" onClick={closeBy('/library')} className={styles.libraryLink}>
              {t('view_in_library')}
            </Link>
          </div>
          {recent.isLoading ? (
            <ul className={styles.list} aria-hidden="true">
              {[0, 1, 2].map((row) => (
                <li key={row} className={styles.skeleton} />
              ))}
            </ul>
          ) : sources.length === 0 ? (
            <p className={styles.empty}>{t('recent_empty')}</p>
          ) : (
            <ul className={styles.list}>
              {sources.map((source) => {
                const state = sourceProcessingState(source);
                const to = addQueryParam(`/sources/${encodeURIComponent(source.doc_id)}`, 'returnTo', here);
                return (
                  <li key={source.doc_id}>
                    <Link
                      to={to}
                      onClick={closeBy(to)}
                      className={styles.item}
                    >
                      <span className={styles.itemTitle}>
                        {source.title || source.file_name || source.url || common('untitled')}
                      </span>
                      <span className={[styles.state, styles[state]].join(' ')}>{common(`source_state.${state}`)}</span>
                    </Link>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      </Modal>
      <ConfirmDialog
        isOpen={asking !== null}
        title={common('unsaved_changes_title')}
        description={common('unsaved_changes_description')}
        confirmLabel={common('leave')}
        cancelLabel={common('stay')}
        variant="danger"
        testIdBase="capture-discard"
        onConfirm={leave}
        onCancel={() => setAsking(null)}
      />
    </>
  );
}
