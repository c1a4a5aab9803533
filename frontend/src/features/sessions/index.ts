export * from './api';
export * from './createBody';
export * from './liveGraph';
export * from './pageOps';
export * from './rules';
export * from './startFromItem';
export * from './turnRunner';
export { ThinkAboutButton } from './components/LazyThinkAboutButton';
export type { ThinkAboutButtonProps } from './components/ThinkAboutButton';
