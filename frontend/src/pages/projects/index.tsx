export { ProjectsPage } from './ProjectsPage';
export { ProjectDetailPage } from './ProjectDetailPage';
