import { useCallback, useEffect, useRef, useState } from 'react';
import { recoverFocus, type FocusTarget } from '../lib/focus';

// A part of a page that holds the focus and then goes away (an inline form that closes, an
// editor that is left) takes the focus with it: the browser drops it to the page's body, and a
// keyboard user starts again from the top. `returnFocus(find)` gives it to the control `find`
// answers (the button that opened the form, the saved item's own control) once the page has
// rendered without that part. It moves the focus only when no control holds it then: a person
// who went on to another control meanwhile (typing in another field while a save ran) keeps it.

/** Returns `returnFocus`: call it with the state change that removes the focused part. */
export function useFocusReturn(): (find: FocusTarget) => void {
  const pending = useRef<FocusTarget | null>(null);
  const [requests, setRequests] = useState(0);
  useEffect(() => {
    const find = pending.current;
    pending.current = null;
    if (find) recoverFocus(find());
  }, [requests]);
  return useCallback((find: FocusTarget) => {
    pending.current = find;
    setRequests((count) => count + 1);
  }, []);
}
