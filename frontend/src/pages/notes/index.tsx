import { useCallback, useRef } from 'react';
import { useParams } from 'react-router';
import { NotePage } from './NotePage';

export { NotePage };

interface Mounted {
  key: string;
  /** The note id of the address the page was mounted for (undefined: the new-note page). */
  id: string | undefined;
  /** The note the mounted new-note page created and took over. */
  created: string | null;
  serial: number;
}

/**
 * Both note routes as one page component: the new-note page becomes the page of the note it
 * created in place (the same page, its editor and title field going on), without waiting for
 * a chunk, while the person types on. Any other change of note, or a new-note page opened
 * again from a note, mounts a fresh page, so that nothing of one note reaches another.
 */
export function NotePages() {
  const { id } = useParams();
  const mounted = useRef<Mounted | null>(null);
  let current = mounted.current;
  if (!current) {
    current = mounted.current = { key: `${id ?? 'new'}:0`, id, created: null, serial: 0 };
  } else if (id !== current.id) {
    const adopted = current.id === undefined && id !== undefined && id === current.created;
    if (adopted) current.id = id;
    else {
      const serial = current.serial + 1;
      current = mounted.current = { key: `${id ?? 'new'}:${serial}`, id, created: null, serial };
    }
  }
  const onCreated = useCallback((created: string) => {
    if (mounted.current) mounted.current.created = created;
  }, []);
  return <NotePage key={current.key} routeId={id ?? null} onCreated={onCreated} />;
}
