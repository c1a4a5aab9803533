import { PlaceholderPage } from '../../app/PlaceholderPage';

export const InboxPage = () => <PlaceholderPage namespace="inbox" titleKey="title" />;
