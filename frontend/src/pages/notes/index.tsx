export { NewNotePage } from './NewNotePage';
export { NoteDetailPage } from './NoteDetailPage';
