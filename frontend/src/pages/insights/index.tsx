import { PlaceholderPage } from '../../app/PlaceholderPage';

export const InsightDetailPage = () => <PlaceholderPage namespace="insight_detail" titleKey="title" />;
