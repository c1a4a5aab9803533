// Every endpoint group of the request cache. Importing this module injects
// them all into the one cache.
export * from './analytics';
export * from './auth';
export * from './graph';
export * from './health';
export * from './insights';
export * from './localVault';
export * from './notes';
export * from './outputs';
export * from './projects';
export * from './providers';
export * from './retrieval';
export * from './sessions';
export * from './skills';
export * from './sources';
export * from './system';
export * from './templates';
export type { ApiRecord, ScopeParams } from './helpers';
