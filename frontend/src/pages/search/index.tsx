import { PlaceholderPage } from '../../app/PlaceholderPage';

export const SearchPage = () => <PlaceholderPage namespace="search" titleKey="title" />;
