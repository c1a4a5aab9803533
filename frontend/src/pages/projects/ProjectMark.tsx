import { projectMarkTextColor, safeProjectColor } from '../../features/projects';
import styles from './projects.module.css';

/** The project's icon on its colour; the icon is plain text, the colour only a checked "#rrggbb". */
export function ProjectMark({ color, icon }: { color: string | null | undefined; icon: string | null | undefined }) {
  const safe = safeProjectColor(color);
  const text = icon?.trim() ?? '';
  if (!safe && !text) return null;
  return (
    <span
      className={styles.mark}
      data-testid="project-mark"
      aria-hidden="true"
      style={safe ? { background: safe, color: projectMarkTextColor(safe) } : undefined}
    >
      {text}
    </span>
  );
}

/** The small colour dot and icon of a project card. */
export function ProjectDot({ color, icon }: { color: string | null | undefined; icon: string | null | undefined }) {
  const safe = safeProjectColor(color);
  const text = icon?.trim() ?? '';
  return (
    <>
      {safe ? <span className={styles.dot} style={{ background: safe }} aria-hidden="true" data-testid="project-dot" /> : null}
      {text ? (
        <span className={styles.icon} aria-hidden="true">
          {text}
        </span>
      ) : null}
    </>
  );
}

export function formatProjectDate(value: string | null | undefined, locale: string): string {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(date);
}
