import type { ReactNode, Ref } from 'react';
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

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  breadcrumb?: readonly BreadcrumbItem[];
  children?: ReactNode;
  /** The title, for a page that moves the focus to it (it is focusable by script then). */
  titleRef?: Ref<HTMLHeadingElement>;
}

/** The header of a page: breadcrumb, serif title, subtitle and the page's actions on the right. */
export function PageHeader({ title, subtitle, actions, breadcrumb, children, titleRef }: PageHeaderProps) {
  return (
    <header className={styles.header}>
      <div className={styles.headerMain}>
        {breadcrumb && breadcrumb.length > 0 ? <Breadcrumb items={breadcrumb} /> : null}
        <h1 ref={titleRef} tabIndex={titleRef ? -1 : undefined} className={styles.title}>
          {title}
        </h1>
        {subtitle ? <p className={styles.subtitle}>{subtitle}</p> : null}
        {children}
      </div>
      {actions ? <div className={styles.actions}>{actions}</div> : null}
    </header>
  );
}
