import { PlaceholderPage } from '../../app/PlaceholderPage';

export const SourceDetailPage = () => <PlaceholderPage namespace="sources" titleKey="detail_title" />;
