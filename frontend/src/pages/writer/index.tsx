import { PlaceholderPage } from '../../app/PlaceholderPage';

export const OutputsListPage = () => <PlaceholderPage namespace="outputs" titleKey="title" />;
export const NewOutputPage = () => <PlaceholderPage namespace="outputs" titleKey="new_title" />;
export const OutputWorkspacePage = () => <PlaceholderPage namespace="outputs" titleKey="workspace_title" />;
