export * from './api';
export * from './quickSearch';
export * from './results';
export * from './savedAnswer';
export * from './queryLimit';
