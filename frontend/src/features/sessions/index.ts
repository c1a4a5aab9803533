export * from './api';
export * from './startFromItem';
export { ThinkAboutButton } from './components/LazyThinkAboutButton';
export type { ThinkAboutButtonProps } from './components/ThinkAboutButton';
