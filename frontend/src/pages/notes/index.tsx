import { useParams } from 'react-router';
import { NewNotePage } from './NewNotePage';
import { NoteDetailPage } from './NoteDetailPage';

export { NewNotePage, NoteDetailPage };

/**
 * Both note routes as one page component: the new-note page gives way to the page of the note
 * it created within one render, without waiting for a chunk, while the person types on.
 */
export function NotePages() {
  const { id } = useParams();
  return id === undefined ? <NewNotePage /> : <NoteDetailPage />;
}
