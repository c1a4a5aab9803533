import { PlaceholderPage } from '../../app/PlaceholderPage';

export const HealthPage = () => <PlaceholderPage namespace="health" titleKey="title" />;
