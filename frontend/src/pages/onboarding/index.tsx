import { PlaceholderPage } from '../../app/PlaceholderPage';

export const OnboardingStartPage = () => <PlaceholderPage namespace="onboarding" titleKey="start_title" />;
export const OnboardingProviderPage = () => <PlaceholderPage namespace="onboarding" titleKey="provider_title" />;
export const OnboardingSamplePage = () => <PlaceholderPage namespace="onboarding" titleKey="sample_title" />;
