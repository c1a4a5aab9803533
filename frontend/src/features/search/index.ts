export * from './api';
export * from './quickSearch';
