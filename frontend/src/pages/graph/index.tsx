import { PlaceholderPage } from '../../app/PlaceholderPage';

export const GraphPage = () => <PlaceholderPage namespace="graph" titleKey="title" />;
