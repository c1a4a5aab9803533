import { useTranslations } from 'use-intl';
import { Notice } from '../../components/Controls';
import type { NoteLocalFile } from '../../features/notes';
import styles from './notes.module.css';

// A note read from a connected folder mirrors its file: each scan that finds the file changed
// writes the file into the note, and nothing writes the note back to the file. The page says
// so, with the file's path, before anything is typed.

/** The file's full path: the folder joined with the path inside it. */
export function localFilePath(file: NoteLocalFile): string {
  return `${file.vault_path.replace(/\/+$/, '')}/${file.relative_path.replace(/^\/+/, '')}`;
}

export function FolderNoteNotice({ file }: { file: NoteLocalFile | null | undefined }) {
  const t = useTranslations('notes');
  if (!file) return null;
  return (
    <Notice tone="info" title={t('folder_note_title')} data-testid="folder-note-notice">
      <p>{t.rich('folder_note_file', { path: localFilePath(file), file: (chunks) => <code className={styles.filePath}>{chunks}</code> })}</p>
      <p>{t('folder_note_text')}</p>
    </Notice>
  );
}
