export * from './api';
export * from './mark';
export * from './moveMenu';
export { ProjectMoveMenu } from './components/LazyProjectMoveMenu';
export type { ProjectMoveMenuProps } from './components/ProjectMoveMenu';
