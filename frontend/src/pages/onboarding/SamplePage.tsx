import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { useAppDispatch, useAppSelector } from '../../app/store';
import { Button } from '../../components/Button';
import { Notice } from '../../components/Controls';
import { Spinner } from '../../components/Spinner';
import { analyticsApi } from '../../features/analytics';
import { authApi } from '../../features/auth';
import { notesApi } from '../../features/notes';
import { prepareSampleWorkspace, resetOnboarding, type SampleNote, type SampleStatus } from '../../features/onboarding';
import { useLocale } from '../../i18n';
import { Card } from '../../components/Card';
import { loadMarkdown } from '../../lib/markdownLoader';
import styles from './onboarding.module.css';
import { useOnboardingExit } from './OnboardingLayout';

const SLOW_HINT_MS = 5000;

export function OnboardingSamplePage() {
  const t = useTranslations('onboarding');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const { locale } = useLocale();
  const chosen = useAppSelector((state) => state.onboarding.language);
  const language = chosen ?? locale;
  const [status, setStatus] = useState<SampleStatus>({ step: 'checking' });
  const [failed, setFailed] = useState(false);
  const [slow, setSlow] = useState(false);
  const { setExitPath } = useOnboardingExit();
  const running = useRef(false);
  const alive = useRef(true);

  const attempt = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setFailed(false);
    setSlow(false);
    const slowTimer = setTimeout(() => alive.current && setSlow(true), SLOW_HINT_MS);
    try {
      // Note bodies are the editor's HTML: the catalogue's markdown is stored sanitized. The
      // converter is loaded here, so that the other onboarding pages do not wait for it.
      const { markdownToHtml } = await loadMarkdown();
      const samples: SampleNote[] = ([1, 2, 3] as const).map((n) => ({
        title: t(`sample_note_${n}_title`),
        body: markdownToHtml(t(`sample_note_${n}_body`)),
      }));
      const path = await prepareSampleWorkspace(samples, language, {
        savePreferredLanguage: (code) => dispatch(analyticsApi.endpoints.updateUserPreferences.initiate({ preferred_language: code })).unwrap(),
        listNotes: (offset, limit) =>
          dispatch(notesApi.endpoints.getNotes.initiate({ limit, offset }, { subscribe: false, forceRefetch: true })).unwrap(),
        createNote: (note) => dispatch(notesApi.endpoints.createNote.initiate(note)).unwrap(),
        completeOnboarding: () => dispatch(authApi.endpoints.completeOnboarding.initiate()).unwrap(),
        onStatus: (next) => alive.current && setStatus(next),
        onTarget: setExitPath,
      });
      dispatch(resetOnboarding());
      if (alive.current) navigate(path, { replace: true });
    } catch {
      if (alive.current) setFailed(true);
    } finally {
      clearTimeout(slowTimer);
      running.current = false;
    }
  }, [dispatch, language, navigate, setExitPath, t]);

  useEffect(() => {
    alive.current = true;
    void attempt();
    return () => {
      alive.current = false;
    };
    // one attempt per visit; "Retry" starts the next
  }, []);

  if (failed) {
    return (
      <div className={styles.page}>
        <Card as="section" tone="paper" className={styles.sampleCard} aria-labelledby="sample-title">
          <h1 id="sample-title" className={styles.stepTitle}>
            {t('sample_title')}
          </h1>
          <Notice tone="error" role="alert">
            {common('error_request_failed')}
          </Notice>
          <div className={styles.stepActionsEnd}>
            <Button variant="secondary" onClick={() => navigate('/onboarding', { replace: true })}>
              {common('back')}
            </Button>
            <Button variant="primary" onClick={() => void attempt()}>
              {t('retry')}
            </Button>
          </div>
        </Card>
      </div>
    );
  }

  return (
    <div className={styles.page}>
      <Card as="section" tone="paper" className={styles.sampleCard} aria-labelledby="sample-title">
        <h1 id="sample-title" className={styles.stepTitle}>
          {t('sample_title')}
        </h1>
        <p className={styles.sampleStatus} role="status" aria-live="polite">
          <Spinner size={16} /> {statusText(status, t)}
        </p>
        {slow ? <p className={styles.note}>{t('sample_slow_hint')}</p> : null}
      </Card>
    </div>
  );
}

function statusText(status: SampleStatus, t: (key: string, values?: Record<string, number>) => string): string {
  switch (status.step) {
    case 'checking':
      return t('sample_checking');
    case 'adding':
      return status.current !== undefined && status.total !== undefined
        ? t('sample_adding_count', { current: status.current, total: status.total })
        : t('sample_adding');
    case 'finishing':
      return t('sample_finishing');
    case 'opening':
      return t('sample_opening');
  }
}
