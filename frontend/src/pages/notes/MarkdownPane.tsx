import { useEffect, useId, useState } from 'react';
import { useTranslations } from 'use-intl';
import { MarkdownContent } from '../../components/markdown/MarkdownContent';
import styles from './notes.module.css';

const PREVIEW_DELAY_MS = 250;

/** The markdown text area beside its rendered preview. */
export function MarkdownPane({ text, onChange }: { text: string; onChange: (text: string) => void }) {
  const t = useTranslations('notes');
  const id = useId();
  const [preview, setPreview] = useState(text);
  useEffect(() => {
    const timer = window.setTimeout(() => setPreview(text), PREVIEW_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [text]);
  return (
    <div className={styles.markdownPane} data-testid="markdown-pane">
      <section className={styles.markdownColumn}>
        <h2 className={styles.columnHeading} id={`${id}-heading`}>
          {t('markdown')}
        </h2>
        <textarea
          className={styles.markdownInput}
          value={text}
          placeholder={t('markdown_placeholder')}
          aria-labelledby={`${id}-heading`}
          spellCheck
          onChange={(event) => onChange(event.target.value)}
        />
      </section>
      <section className={styles.markdownColumn} aria-labelledby={`${id}-preview`}>
        <h2 className={styles.columnHeading} id={`${id}-preview`}>
          {t('preview')}
        </h2>
        <div className={styles.preview}>
          <MarkdownContent text={preview} />
        </div>
      </section>
    </div>
  );
}
