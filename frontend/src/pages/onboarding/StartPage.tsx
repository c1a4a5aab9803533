import { ArrowRight, Check, Sparkles } from 'lucide-react';
import { useEffect, useRef, type KeyboardEvent } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { useAppDispatch, useAppSelector } from '../../app/store';
import { BrandMark, Wordmark } from '../../components/Brand';
import { useRecordEventMutation } from '../../features/analytics';
import { detectOnboardingLanguage, ONBOARDING_LANGUAGES, setLanguage } from '../../features/onboarding';
import { isCompositionKey, radioKeyTarget } from '../../lib/keys';
import { useLocale, type Locale } from '../../i18n';
import { Grid, Section } from './layoutHelpers';
import { Badge } from '../../components/Badge';
import { ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import styles from './onboarding.module.css';

export function OnboardingStartPage() {
  const t = useTranslations('onboarding');
  const dispatch = useAppDispatch();
  const { locale, setLocale } = useLocale();
  const chosen = useAppSelector((state) => state.onboarding.language);
  const [recordEvent] = useRecordEventMutation();
  const detected = detectOnboardingLanguage(typeof navigator === 'undefined' ? null : navigator.language);
  const selected = chosen ?? locale;
  const optionRefs = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    if (chosen === null) dispatch(setLanguage(locale));
    // only the interface locale of the moment the page opened counts
  }, []);

  useEffect(() => {
    recordEvent({ event_type: 'onboarding_started' })
      .unwrap()
      .catch(() => undefined);
  }, [recordEvent]);

  const choose = (code: Locale) => {
    dispatch(setLanguage(code));
    void setLocale(code);
  };

  const selectedIndex = ONBOARDING_LANGUAGES.findIndex((language) => language.code === selected);
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    if (isCompositionKey(event)) return;
    const target = radioKeyTarget(event.key, index, ONBOARDING_LANGUAGES.length);
    if (target === null) return;
    event.preventDefault();
    const language = ONBOARDING_LANGUAGES[target];
    if (!language) return;
    choose(language.code);
    optionRefs.current[target]?.focus();
  };

  return (
    <div className={styles.page}>
      <section className={styles.hero}>
        <div className={styles.heroBrand}>
          <BrandMark size={56} animation="entry" />
          <Wordmark variant="stacked" />
        </div>
        <Badge variant="filled" tone="accent" className={styles.heroBadge}>
          <Sparkles size={14} aria-hidden="true" /> {t('badge')}
        </Badge>
        <h1 className={styles.heroTitle}>{t('hero_title')}</h1>
        <p className={styles.heroText}>{t('hero_text')}</p>
      </section>

      <Section id="how" title={t('how_title')} description={t('how_description')}>
        <Grid as="ol" columns={{ base: 1, tablet: 3 }} gap="3" className={styles.loop}>
          {([1, 2, 3] as const).map((n) => (
            <Card as="li" key={n} tone="paper" className={styles.loopCard}>
              <span className={styles.loopNumber}>{`0${n}`}</span>
              <h3 className={styles.loopTitle}>{t(`loop_step_${n}_title`)}</h3>
              <p className={styles.loopText}>{t(`loop_step_${n}_description`)}</p>
            </Card>
          ))}
        </Grid>
      </Section>

      <Section id="language" title={t('choose_language')} description={t('choose_language_hint')}>
        <div role="radiogroup" aria-labelledby="language-heading" className={styles.languages}>
          {ONBOARDING_LANGUAGES.map((language, index) => {
            const checked = language.code === selected;
            const focusable = checked || (selectedIndex < 0 && index === 0);
            return (
              <Card
                as="button"
                key={language.code}
                tone="paper"
                padding="sm"
                radius="md"
                ref={(element) => {
                  optionRefs.current[index] = element;
                }}
                type="button"
                role="radio"
                aria-checked={checked}
                tabIndex={focusable ? 0 : -1}
                lang={language.code}
                choice
                className={styles.language}
                data-checked={checked}
                onClick={() => choose(language.code)}
                onKeyDown={(event) => onKeyDown(event, index)}
              >
                <span className={styles.flag} aria-hidden="true">
                  {language.flag}
                </span>
                <span className={styles.languageNames}>
                  <span className={styles.nativeName}>{language.nativeName}</span>
                  <span className={styles.englishName}>{language.englishName}</span>
                </span>
                {checked ? (
                  <Check size={16} aria-hidden="true" className={styles.check} />
                ) : language.code === detected ? (
                  <Badge tone="muted" className={styles.detected}>
                    {t('language_detected')}
                  </Badge>
                ) : null}
              </Card>
            );
          })}
        </div>
      </Section>

      <div className={styles.ctas}>
        <Link to="/onboarding/sample" className={styles.quickStart}>
          <span className={styles.quickStartTitle}>
            {t('quick_start')} <ArrowRight size={18} aria-hidden="true" />
          </span>
          <span className={styles.quickStartText}>{t('quick_start_description')}</span>
        </Link>
        <p className={styles.or}>{t('or')}</p>
        <ButtonLink to="/onboarding/provider" className={styles.setUp}>
          {t('set_up_ai')}
        </ButtonLink>
      </div>
    </div>
  );
}
