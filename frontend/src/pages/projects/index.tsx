import { PlaceholderPage } from '../../app/PlaceholderPage';

export const ProjectsPage = () => <PlaceholderPage namespace="projects" titleKey="title" />;
export const ProjectDetailPage = () => <PlaceholderPage namespace="projects" titleKey="detail_title" />;
