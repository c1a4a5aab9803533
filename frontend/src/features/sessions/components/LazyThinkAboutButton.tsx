import { lazy, Suspense } from 'react';
import type { ThinkAboutButtonProps } from './ThinkAboutButton';

// The button and what it needs load with the first page that shows one, not
// with the application's boot code (which registers every endpoint group).
const Button = lazy(async () => ({ default: (await import('./ThinkAboutButton')).ThinkAboutButton }));

export function ThinkAboutButton(props: ThinkAboutButtonProps) {
  return (
    <Suspense fallback={null}>
      <Button {...props} />
    </Suspense>
  );
}
