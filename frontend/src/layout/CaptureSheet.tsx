import { Paperclip } from 'lucide-react';
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { Link, useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { useCreateNoteMutation } from '../features/notes';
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
import { useCreateThenOpen } from '../lib/useCreateThenOpen';
import { CAPTURE_ACCEPT, detectUrl, quickNoteTitle } from './capture';
import { useProject } from './project/ProjectProvider';
import styles from './CaptureSheet.module.css';

export function CaptureSheet() {
  const t = useTranslations('inbox');
  const common = useTranslations('common');
  const location = useLocation();
  const { locale } = useLocale();
  const { scope, scopeQueryParams } = useProject();
  const [open, setOpen] = useState(false);
  const [firstValue, setFirstValue] = useState(false);
  const [text, setText] = useState('');
  const [confirmClose, setConfirmClose] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const [createNote, noteState] = useCreateNoteMutation();
  const [createUrlSource, urlState] = useCreateUrlSourceMutation();
  const [uploadFile, uploadState] = useUploadFileMutation();
  const opener = useCreateThenOpen<'capture'>();
  const [openingSaved, setOpeningSaved] = useState(false);
  const saving = noteState.isLoading || urlState.isLoading || uploadState.isLoading || opener.pending !== null;
  const recent = useGetSourcesQuery({ limit: 3, ...scopeQueryParams }, { skip: !open });
  const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
  const { url, isUrl } = detectUrl(text);
  const here = `${location.pathname}${location.search}${location.hash}`;

  useEffect(
    () =>
      onWindowEvent(OPEN_CAPTURE_EVENT, (detail) => {
        setFirstValue(detail?.mode === 'first-value');
        setOpen(true);
      }),
    [],
  );

  const finish = () => {
    setOpen(false);
    setText('');
    setConfirmClose(false);
    setFirstValue(false);
    setOpeningSaved(false);
  };

  const requestClose = () => {
    if (saving) return;
    if (text.trim()) setConfirmClose(true);
    else finish();
  };

  const failed = () => showToast({ type: 'error', messageKey: 'save_failed_retry' });

  /**
   * Sends one capture; `request` answers the success message and the saved item's page. In
   * "first-value" mode that page opens on top of the current one, and the sheet stays, busy,
   * until it has come: a press meanwhile sends nothing more.
   */
  const send = async (request: () => Promise<{ message: string; path: string }>) => {
    if (!firstValue) {
      try {
        const saved = await request();
        showToast({ type: 'success', message: saved.message });
        finish();
      } catch {
        failed();
      }
      return;
    }
    await opener.run(
      'capture',
      async () => {
        const saved = await request();
        showToast({ type: 'success', message: saved.message });
        setOpeningSaved(true);
        return saved.path;
      },
      failed,
    );
  };
  // the saved item's page has come (or the person went elsewhere first): the sheet closes, in the
  // render that shows the new address
  const moved = openingSaved && opener.pending === null;
  useEffect(() => {
    if (moved) finish();
  }, [moved]);

  const save = () => {
    if (saving || !text.trim()) return;
    void send(async () => {
      if (isUrl && url) {
        const created = await createUrlSource({ url, project_id: projectId }).unwrap();
        return { message: t('saved_url'), path: `/sources/${encodeURIComponent(created.source_id)}` };
      }
      const created = await createNote({
        title: quickNoteTitle(text, t('quick_note')),
        body: text.trim(),
        language_code: locale,
        ...(projectId ? { project_id: projectId } : {}),
      }).unwrap();
      return { message: t('saved_note'), path: `/notes/${encodeURIComponent(created.note_id)}` };
    });
  };

  const upload = (file: File | undefined) => {
    if (!file || saving) return;
    void send(async () => {
      const created = await uploadFile({ file, project_id: projectId }).unwrap();
      return { message: t('saved_file'), path: `/sources/${encodeURIComponent(created.source_id)}` };
    });
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (saving) return;
    upload(event.dataTransfer.files[0]);
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (saving) {
      event.preventDefault();
      return;
    }
    const file = event.clipboardData.files[0];
    if (file) {
      event.preventDefault();
      upload(file);
    }
  };

  const sources = recent.data?.items ?? [];

  return (
    <>
      <Modal
        open={open && !moved}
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
            aria-describedby="capture-hint"
            // takes no input while a capture is sent, and keeps the focus: a file dropped or
            // pasted while typing leaves the caret in the field
            readOnly={saving}
            aria-disabled={saving || undefined}
            onChange={(event) => setText(event.target.value)}
            onPaste={onPaste}
            rows={6}
          />
          <div id="capture-hint" className={styles.hint}>
            {text.trim() ? (
              isUrl && url ? (
                <>
                  <span className={styles.detected}>{t('url_detected', { url })}</span>
                  <span>{t('hint_url')}</span>
                </>
              ) : (
                <span>{t('hint_note')}</span>
              )
            ) : (
              <span>{t('capture_hint')}</span>
            )}
          </div>
          <div className={styles.controls}>
            <input
              ref={fileInput}
              type="file"
              accept={CAPTURE_ACCEPT}
              hidden
              onChange={(event) => {
                upload(event.target.files?.[0]);
                event.target.value = '';
              }}
            />
            <Button variant="ghost" disabled={saving} onClick={() => fileInput.current?.click()}>
              <Paperclip size={16} aria-hidden="true" />
              {t('attach_file')}
            </Button>
            <Button variant="primary" loading={saving} disabled={!text.trim()} onClick={save}>
              {saving ? t('saving') : isUrl ? t('save_url') : t('save_note')}
            </Button>
          </div>
        </div>
        <section className={styles.recent} aria-labelledby="capture-recent">
          <div className={styles.recentHeader}>
            <h3 id="capture-recent" className={styles.recentTitle}>
              {t('recent_title')}
            </h3>
            <Link to="/library" onClick={finish} className={styles.libraryLink}>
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
                return (
                  <li key={source.doc_id}>
                    <Link
                      to={addQueryParam(`/sources/${encodeURIComponent(source.doc_id)}`, 'returnTo', here)}
                      onClick={finish}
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
        isOpen={confirmClose}
        title={common('unsaved_changes_title')}
        description={common('unsaved_changes_description')}
        confirmLabel={common('leave')}
        cancelLabel={common('stay')}
        variant="danger"
        testIdBase="capture-discard"
        onConfirm={finish}
        onCancel={() => setConfirmClose(false)}
      />
    </>
  );
}
