export * from './api';
export * from './hooks/useScopedSourceStatus';
export * from './status';
export * from './display';
