import { ArrowLeft } from 'lucide-react';
import type { HTMLAttributes, ReactNode } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import styles from './Page.module.css';

export type PageWidth = 'list' | 'narrow' | 'detail' | 'form' | 'full' | 'canvas';

export function PageFrame({ width = 'list', children }: { width?: PageWidth; children: ReactNode }) {
  return <div className={[styles.frame, styles[width]].join(' ')}>{children}</div>;
}

export interface BreadcrumbItem {
  label: ReactNode;
  href?: string;
}

export function Breadcrumb({ items }: { items: readonly BreadcrumbItem[] }) {
  const t = useTranslations('common');
  return (
    <nav aria-label={t('breadcrumb')} className={styles.breadcrumb}>
      <ol>
        {items.map((item, index) => {
          const last = index === items.length - 1;
          return (
            <li key={index}>
              {index > 0 ? (
                <span aria-hidden="true" className={styles.separator}>
                  /
                </span>
              ) : null}
              {last ? (
                <span aria-current="page">{item.label}</span>
              ) : item.href ? (
                <Link to={item.href}>{item.label}</Link>
              ) : (
                <span>{item.label}</span>
              )}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}

/** A quiet link back to where the page was opened from ("Back"). */
export function BackLink({ to, children, className }: { to: string; children?: ReactNode; className?: string }) {
  const t = useTranslations('common');
  return (
    <Link to={to} className={[styles.back, className].filter(Boolean).join(' ')}>
      <ArrowLeft size={14} aria-hidden="true" />
      {children ?? t('back')}
    </Link>
  );
}

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  breadcrumb?: readonly BreadcrumbItem[];
  children?: ReactNode;
}

/** The header of a page: breadcrumb, serif title, subtitle and the page's actions on the right. */
export function PageHeader({ title, subtitle, actions, breadcrumb, children }: PageHeaderProps) {
  return (
    <header className={styles.header}>
      <div className={styles.headerMain}>
        {breadcrumb && breadcrumb.length > 0 ? <Breadcrumb items={breadcrumb} /> : null}
        <h1 className={styles.title}>{title}</h1>
        {subtitle ? <p className={styles.subtitle}>{subtitle}</p> : null}
        {children}
      </div>
      {actions ? <div className={styles.actions}>{actions}</div> : null}
    </header>
  );
}

export interface DetailHeaderProps {
  /** The item's title: the page's heading. */
  title: ReactNode;
  /** Shown in place of the visible title (an input while the title is edited); the heading stays for screen readers. */
  titleEditor?: ReactNode;
  /** Beside the title: a small action such as "Edit". */
  titleAction?: ReactNode;
  /** Before the title block: the item's icon. */
  icon?: ReactNode;
  /** Under the title: tags, badges, a description. */
  meta?: ReactNode;
  /** On the right, wrapping under the title when the page is narrow. */
  actions?: ReactNode;
  /** Rows under the title row, inside the header (a toolbar). */
  children?: ReactNode;
  'data-testid'?: string;
}

/**
 * The header of a detail page (a note, a source, an insight, a template): one
 * heading in the serif face, with its icon, meta line and actions. The
 * breadcrumb stands above it, from the page.
 */
export function DetailHeader({ title, titleEditor, titleAction, icon, meta, actions, children, 'data-testid': testId }: DetailHeaderProps) {
  return (
    <header className={styles.detailHeader} data-testid={testId}>
      <div className={styles.detailRow}>
        {icon}
        <div className={styles.detailMain}>
          {titleEditor ? (
            <>
              <h1 className="sr-only">{title}</h1>
              {titleEditor}
            </>
          ) : (
            <div className={styles.detailTitleRow}>
              <h1 className={styles.detailTitle}>{title}</h1>
              {titleAction}
            </div>
          )}
          {meta}
        </div>
        {actions ? <div className={styles.detailActions}>{actions}</div> : null}
      </div>
      {children}
    </header>
  );
}

export interface SectionHeaderProps {
  title: ReactNode;
  /** The heading level; 2 unless told. */
  level?: 2 | 3;
  /** The heading's id, for `aria-labelledby` on the section. */
  id?: string;
  /** Beside the title, quieter: a count or a short status. */
  count?: ReactNode;
  /** On the right: links and buttons for the section. */
  actions?: ReactNode;
  /** Before the title: an icon. */
  icon?: ReactNode;
  /** `lg` for the sections of a page, `md` for groups inside one. */
  size?: 'md' | 'lg';
}

/** The header of a section: its heading, a count and the section's actions. */
export function SectionHeader({ title, level = 2, id, count, actions, icon, size = 'lg' }: SectionHeaderProps) {
  const Heading = level === 2 ? 'h2' : 'h3';
  return (
    <div className={styles.sectionHeader}>
      <Heading id={id} className={[styles.sectionTitle, styles[`section_${size}`]].join(' ')}>
        {icon}
        {title}
      </Heading>
      {count !== undefined && count !== null ? <span className={styles.sectionCount}>{count}</span> : null}
      {actions ? <div className={styles.sectionActions}>{actions}</div> : null}
    </div>
  );
}

/** A row of controls above a list: filters on the left, `Toolbar.End` holds what sits on the right. */
function ToolbarRoot({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.toolbar, className].filter(Boolean).join(' ')} {...rest} />;
}

function ToolbarEnd({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.toolbarEnd, className].filter(Boolean).join(' ')} {...rest} />;
}

export const Toolbar = Object.assign(ToolbarRoot, { End: ToolbarEnd });

export interface CaptionProps {
  title: ReactNode;
  description?: ReactNode;
  /** `lg` for the title of a section or card, `sm` for a row's label. */
  size?: 'sm' | 'lg';
  /** Makes the title a heading of this level where a real heading element cannot stand (inside a `summary`). */
  headingLevel?: 2 | 3;
  className?: string;
}

/** A title with a quieter line under it: a settings row, a section summary, a choice. */
export function Caption({ title, description, size = 'sm', headingLevel, className }: CaptionProps) {
  return (
    <span className={[styles.caption, className].filter(Boolean).join(' ')}>
      <span
        className={size === 'lg' ? styles.captionTitleLarge : styles.captionTitle}
        role={headingLevel ? 'heading' : undefined}
        aria-level={headingLevel}
      >
        {title}
      </span>
      {description ? <span className={size === 'lg' ? styles.captionTextLarge : styles.captionText}>{description}</span> : null}
    </span>
  );
}
