export { OnboardingProviderPage } from './ProviderPage';
export { OnboardingSamplePage } from './SamplePage';
export { OnboardingStartPage } from './StartPage';
