import { PlaceholderPage } from '../../app/PlaceholderPage';

export const SettingsPage = () => <PlaceholderPage namespace="settings" titleKey="title" />;
