import { useEffect, useId, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { openExternalUrl } from '../../api/external';
import { citationNumber, isExternalWebUrl, safeContentHref } from '../../lib/safeLink';
import { isCompositionKey } from '../../lib/keys';
import { markdownTokens } from '../../lib/markdownParser';
import { markdownElements, type ElementParts } from './markdownElements';
import { citationSnippet, plainMarkdownText, stripQuotedMarkers } from './markdownText';
import styles from './MarkdownContent.module.css';

// Stored markdown (notes, sources, model answers) as GitHub-flavoured markdown.
// Raw HTML is never rendered; every address passes the content link check;
// web links open outside the application without a referrer; images from
// other addresses show as links with their alt text, so that nothing loads
// from a tracker.

export interface Citation {
  number: number;
  title?: string | null;
  snippet?: string | null;
  href?: string | null;
}

export interface MarkdownContentProps {
  text: string | null | undefined;
  className?: string;
  variant?: 'default' | 'compact';
  mode?: 'markdown' | 'plain' | 'text';
  citations?: readonly Citation[];
}

function openOutside(event: MouseEvent<HTMLAnchorElement>, href: string) {
  event.preventDefault();
  void openExternalUrl(href);
}

function ContentLink({ href, children }: { href: string | undefined; children?: ReactNode }) {
  const safe = safeContentHref(href);
  if (!safe) return <span>{children}</span>;
  if (isExternalWebUrl(safe)) {
    return (
      <a href={safe} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer" onClick={(event) => openOutside(event, safe)}>
        {children}
      </a>
    );
  }
  if (safe.startsWith('/')) return <Link to={safe}>{children}</Link>;
  return <a href={safe}>{children}</a>;
}

function CitationMarker({ citation }: { citation: Citation }) {
  const t = useTranslations('widgets');
  const [open, setOpen] = useState(false);
  const id = useId();
  const root = useRef<HTMLSpanElement>(null);
  const label = `[${citation.number}]`;
  const title = citation.title?.trim() || t('citation');
  const snippet = citationSnippet(citation.snippet);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      // the Escape that ends a composition elsewhere only ends it
      if (event.key === 'Escape' && !isCompositionKey(event)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <span className={styles.citation} ref={root}>
      <button
        type="button"
        className={styles.marker}
        aria-label={`${label} ${title}`}
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => setOpen((value) => !value)}
      >
        {label}
      </button>
      {open ? (
        <span id={id} role="dialog" aria-label={title} className={styles.popover}>
          <span className={styles.popoverTitle}>{title}</span>
          {snippet ? <span className={styles.popoverSnippet}>{snippet}</span> : null}
          {citation.href ? <ContentLink href={citation.href}>{t('open_source')}</ContentLink> : null}
        </span>
      ) : null}
    </span>
  );
}

function ContentImage({ src, alt }: { src: string; alt: string }) {
  const safe = safeContentHref(src);
  const label = alt?.trim() || safe || '';
  if (safe && safe.startsWith('/')) return <img src={safe} alt={alt ?? ''} loading="lazy" />;
  if (safe && isExternalWebUrl(safe)) return <ContentLink href={safe}>{label}</ContentLink>;
  return label ? <span>{label}</span> : null;
}

export function MarkdownContent({ text, className, variant = 'default', mode = 'markdown', citations }: MarkdownContentProps) {
  const classes = [styles.content, variant === 'compact' ? styles.compact : '', className].filter(Boolean).join(' ');
  const byNumber = useMemo(() => new Map((citations ?? []).map((citation) => [citation.number, citation])), [citations]);
  const parts = useMemo<ElementParts>(
    () => ({
      link: (href, _title, children, key) => {
        const number = citationNumber(href);
        if (number !== null) {
          const citation = byNumber.get(number);
          return citation ? <CitationMarker key={key} citation={citation} /> : <span key={key}>{children}</span>;
        }
        return (
          <ContentLink key={key} href={href}>
            {children}
          </ContentLink>
        );
      },
      image: (src, alt, _title, key) => <ContentImage key={key} src={src} alt={alt} />,
      citations: new Set(byNumber.keys()),
    }),
    [byNumber],
  );
  const value = text ?? '';
  const elements = useMemo(() => (mode === 'markdown' ? markdownElements(markdownTokens(stripQuotedMarkers(value)), parts) : null), [mode, value, parts]);

  if (mode === 'text') return <div className={[classes, styles.preformatted].join(' ')}>{value}</div>;
  if (mode === 'plain') return <div className={[classes, styles.preformatted].join(' ')}>{plainMarkdownText(value)}</div>;
  return (
    <div className={classes} data-testid="markdown-content">
      {elements}
    </div>
  );
}

export default MarkdownContent;
