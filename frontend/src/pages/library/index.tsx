import { PlaceholderPage } from '../../app/PlaceholderPage';

export const LibraryPage = () => <PlaceholderPage namespace="library" titleKey="title" />;
