export * from './api';
export * from './content';
