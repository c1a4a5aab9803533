export * from './api';
export * from './highlightSearch';
export * from './noteFile';
export * from './references';
export * from './tagSuggestion';
