import { lazy, Suspense } from 'react';
import type { ProjectMoveMenuProps } from './ProjectMoveMenu';

// The menu and its select primitive load with the first page that shows it,
// not with the application's boot code.
const Menu = lazy(async () => ({ default: (await import('./ProjectMoveMenu')).ProjectMoveMenu }));

export function ProjectMoveMenu(props: ProjectMoveMenuProps) {
  return (
    <Suspense fallback={null}>
      <Menu {...props} />
    </Suspense>
  );
}
