export * from './api';
export * from './display';
