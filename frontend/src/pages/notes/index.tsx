import { useCallback, useEffect, useRef } from 'react';
import { useLocation, useNavigate, useNavigationType, useParams } from 'react-router';
import { isOwnAddressWrite } from '../../lib/queryState';
import { createdNoteAddress, forgetNoteCreatedFrom, noteCreatedFrom } from './newNote';
import { NotePage } from './NotePage';

export { NotePage };

interface Mounted {
  key: string;
  /** The note id of the address the page was mounted for (undefined: the new-note page). */
  id: string | undefined;
  /** The note the mounted new-note page created and took over. */
  created: string | null;
  serial: number;
  /** The history entry the page is on (`location.key`). */
  entry: string;
  /** The note that the new-note form of this entry made, which the entry opens instead. */
  made: string | null;
}

/**
 * Both note routes as one page component: the new-note page becomes the page of the note it
 * created in place (the same page, its editor and title field going on), without waiting for
 * a chunk, while the person types on. Any other change of note, or a new-note page opened
 * again (from a note, from the new-note page itself, or Back and Forward to another entry of
 * it), mounts a fresh page, so that nothing of one note reaches another. The entry of a
 * new-note form whose note was made while the page was left opens that note.
 */
export function NotePages() {
  const { id } = useParams();
  const location = useLocation();
  const navigationType = useNavigationType();
  const mounted = useRef<Mounted | null>(null);
  const fresh = (serial: number): Mounted => ({
    key: `${id ?? 'new'}:${serial}`,
    id,
    created: null,
    serial,
    entry: location.key,
    made: id === undefined ? noteCreatedFrom(location.state) : null,
  });
  let current = mounted.current;
  if (!current) {
    current = mounted.current = fresh(0);
  } else if (id !== current.id) {
    const adopted = current.id === undefined && id !== undefined && id === current.created;
    if (adopted) {
      current.id = id;
      current.entry = location.key;
    } else current = mounted.current = fresh(current.serial + 1);
  } else if (location.key !== current.entry) {
    // another entry of the same address: the page's own write of its address keeps the page
    const own = navigationType !== 'POP' && isOwnAddressWrite(location);
    if (id === undefined && !own) current = mounted.current = fresh(current.serial + 1);
    else current.entry = location.key;
  }
  const onCreated = useCallback((created: string) => {
    if (mounted.current) mounted.current.created = created;
  }, []);
  if (current.made) return <ToCreatedNote key={current.key} id={current.made} />;
  return <NotePage key={current.key} routeId={id ?? null} onCreated={onCreated} />;
}

/** The entry of a new-note form whose note was made: it becomes the note's entry. */
function ToCreatedNote({ id }: { id: string }) {
  const navigate = useNavigate();
  const location = useLocation();
  const state = useRef(location.state);
  const returnTo = new URLSearchParams(location.search).get('returnTo');
  const target = useRef(createdNoteAddress(id, returnTo));
  useEffect(() => {
    forgetNoteCreatedFrom(state.current);
    navigate(target.current, { replace: true });
  }, [navigate]);
  return null;
}
