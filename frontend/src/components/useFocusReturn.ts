import { useCallback, useEffect, useRef, useState } from 'react';
import { recoverFocus, type FocusTarget } from '../lib/focus';

// A part of a page that holds the focus and then goes away (an inline form that closes, an
// editor that is left) takes the focus with it: the browser drops it to the page's body, and a
// keyboard user starts again from the top. `returnFocus(find)` gives it to the control `find`
// answers (the button that opened the form, the saved item's own control) once the page has
// rendered without that part. It moves the focus only when no control holds it then: a person
// who went on to another control meanwhile (typing in another field while a save ran) keeps it.
//
// What went away may leave only later, with the data a request brings back (an item archived
// leaves its list once the list has been loaded again; a list drawn anew after a save has new
// controls). `until` holds `find` back until the page shows that: the first render at which
// `until()` holds runs it.

interface Request {
  find: FocusTarget;
  until?: () => boolean;
}

/** Returns `returnFocus`: call it with the state change that removes the focused part. */
export function useFocusReturn(): (find: FocusTarget, until?: () => boolean) => void {
  const pending = useRef<Request | null>(null);
  const [, setRequests] = useState(0);
  // after every render, so that a request waiting for the page's data sees each state of it
  useEffect(() => {
    const request = pending.current;
    if (!request || (request.until && !request.until())) return;
    pending.current = null;
    recoverFocus(request.find());
  });
  return useCallback((find: FocusTarget, until?: () => boolean) => {
    pending.current = { find, until };
    setRequests((count) => count + 1);
  }, []);
}
