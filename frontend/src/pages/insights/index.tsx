export { InsightDetailPage } from './InsightDetailPage';
