import { Navigate, useLocation } from 'react-router';
import { newSessionRedirect } from '../../../features/sessions';
import { isSafeReturnPath } from '../../../lib/returnPath';

/** `/sessions/new`: the list with the start dialog filled in; nothing is created here. */
export function NewSessionRedirect() {
  const location = useLocation();
  return <Navigate replace to={newSessionRedirect(new URLSearchParams(location.search), isSafeReturnPath)} />;
}
