export * from './api';
export * from './catalogue';
export * from './chatgptPoll';
export * from './errorText';
export * from './hints';
export * from './readiness';
