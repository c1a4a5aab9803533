import { Outlet } from 'react-router';
import { useTranslations } from 'use-intl';
import { BrandHomeLink } from '../../components/Brand';
import styles from './AuthLayout.module.css';

/** The ring and needle of the side panel: decoration only. */
function CompassArt() {
  return (
    <svg viewBox="0 0 400 400" className={styles.art} aria-hidden="true" focusable="false">
      <circle cx="200" cy="200" r="150" className={styles.ring} />
      <circle cx="200" cy="200" r="112" className={styles.innerRing} />
      {[0, 90, 180, 270].map((angle) => (
        <line key={angle} x1="200" y1="42" x2="200" y2="62" className={styles.tick} transform={`rotate(${angle} 200 200)`} />
      ))}
      <line x1="200" y1="200" x2="200" y2="92" className={styles.needle} />
      <circle cx="200" cy="92" r="12" className={styles.disc} />
      <circle cx="200" cy="200" r="4" className={styles.centre} />
    </svg>
  );
}

export default function AuthLayout() {
  const t = useTranslations('common');
  const auth = useTranslations('auth');
  return (
    <div className={styles.layout}>
      <aside className={styles.side} aria-hidden="true">
        <CompassArt />
      </aside>
      <main id="main-content" tabIndex={-1} className={styles.main}>
        <BrandHomeLink label={t('app_name')} />
        <div className={styles.surface}>
          <Outlet />
        </div>
        <p className={styles.secure}>
          <span className={styles.rule} aria-hidden="true" />
          {auth('secure_private')}
          <span className={styles.rule} aria-hidden="true" />
        </p>
      </main>
    </div>
  );
}
