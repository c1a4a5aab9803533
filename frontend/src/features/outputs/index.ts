export * from './api';
export * from './review';
export * from './streamRunner';
export * from './writing';
