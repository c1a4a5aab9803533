import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Notice } from '../../components/Controls';
import type { NoteLocalFile } from '../../features/notes';
import { localFilePath } from './FolderNoteNotice';
import styles from './notes.module.css';

// Said on a note's page once the note is no longer stored: deleted elsewhere, or, for a note
// read from a connected folder, its file renamed, moved or removed and the folder scanned since.
// The words stay on the page; no save can store them into the note, so the page offers to keep
// them as a new note.

export interface NoteGoneNoticeProps {
  /** The folder file the note was read from, for a folder note. */
  file: NoteLocalFile | null | undefined;
  /** "Keep as a new note". */
  onKeep: () => void;
  /** The new note is being made. */
  keeping: boolean;
  /** The last try to make it failed. */
  failed: boolean;
}

export function NoteGoneNotice({ file, onKeep, keeping, failed }: NoteGoneNoticeProps) {
  const t = useTranslations('notes');
  return (
    <Notice tone="warn" role="alert" title={t('gone_title')} data-testid="note-gone">
      <p>
        {file
          ? t.rich('gone_file', { path: localFilePath(file), file: (chunks) => <code className={styles.filePath}>{chunks}</code> })
          : t('gone_deleted')}
      </p>
      <p>{t('gone_words')}</p>
      {failed ? <p>{t('gone_keep_failed')}</p> : null}
      <p>
        <Button size="sm" variant="primary" onClick={onKeep} disabled={keeping} loading={keeping}>
          {t('gone_keep')}
        </Button>
      </p>
    </Notice>
  );
}
