export * from './languages';
export * from './onboardingSlice';
export * from './sampleWorkspace';
