export * from './api';
export * from './startFromItem';
export * from './contextCards';
export * from './voice';
export * from './voiceConnection';
export { ThinkAboutButton } from './components/LazyThinkAboutButton';
export type { ThinkAboutButtonProps } from './components/ThinkAboutButton';
