import type { HTMLAttributes } from 'react';
import styles from './Toolbar.module.css';

/** A row of controls above a list: filters on the left, `Toolbar.End` holds what sits on the right. */
function ToolbarRoot({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.toolbar, className].filter(Boolean).join(' ')} {...rest} />;
}

function ToolbarEnd({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.toolbarEnd, className].filter(Boolean).join(' ')} {...rest} />;
}

export const Toolbar = Object.assign(ToolbarRoot, { End: ToolbarEnd });
