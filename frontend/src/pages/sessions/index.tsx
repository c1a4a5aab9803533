import { PlaceholderPage } from '../../app/PlaceholderPage';

export const SessionsListPage = () => <PlaceholderPage namespace="sessions" titleKey="title" />;
export const NewSessionPage = () => <PlaceholderPage namespace="sessions" titleKey="new_title" />;
export const SessionViewPage = () => <PlaceholderPage namespace="sessions" titleKey="detail_title" />;
