import { MessageCircle } from 'lucide-react';
import { lazy, Suspense } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../../components/Button';
import type { ThinkAboutButtonProps } from './ThinkAboutButton';

// The button and what it needs load with the first page that shows one, not
// with the application's boot code (which registers every endpoint group).
// Until then the same button stands in, disabled, so that nothing moves.
const Loaded = lazy(async () => ({ default: (await import('./ThinkAboutButton')).ThinkAboutButton }));

export function ThinkAboutButton(props: ThinkAboutButtonProps) {
  const t = useTranslations('widgets');
  return (
    <Suspense
      fallback={
        <Button variant="primary" size={props.size ?? 'sm'} disabled>
          <MessageCircle size={14} aria-hidden="true" />
          {t('start_session')}
        </Button>
      }
    >
      <Loaded {...props} />
    </Suspense>
  );
}
