export { NewOutputPage } from './NewOutputPage';
export { OutputsListPage } from './OutputsListPage';
export { OutputWorkspacePage } from './workspace/WorkspacePage';
