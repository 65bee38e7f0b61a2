import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, type ReactNode } from 'react';
import { checkAuth, fetchMe, fetchServerStatus, logout } from '../api/auth';
import { setUnauthenticatedListener } from '../api/client';
import type { User } from '../api/types';
import { defaultDisplay, type DateDisplay } from '../lib/dates';
import { storeSignOutReason } from './clientState';
import { makeSessionGuard } from './sessionGuard';
import { initialSession, keepsPolling, sessionReducer, type SessionAction, type SessionState } from './startup';

export const POLL_INTERVAL_MS = 5_000;

interface SessionApi {
  state: SessionState;
  dispatch: (a: SessionAction) => void;
  display: DateDisplay;
  // GET /logout (errors ignored), then a full reload of `to` (default "/").
  signOut: (reason?: string, to?: string) => Promise<void>;
  // After a successful sign-in: the session's user from /me.
  completeSignIn: () => Promise<User | null>;
  isAdmin: boolean;
}

const SessionContext = createContext<SessionApi | null>(null);

export function useSession(): SessionApi {
  const s = useContext(SessionContext);
  if (!s) throw new Error('useSession outside SessionProvider');
  return s;
}

async function loadMe(): Promise<User | null> {
  try {
    return await fetchMe();
  } catch {
    return null;
  }
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(sessionReducer, initialSession);

  // Start-up handshake: poll the status word every 5 s while the server is
  // starting or cannot be reached, then decide the session.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async () => {
      let status;
      try {
        status = await fetchServerStatus();
      } catch {
        status = 'failed' as const;
      }
      if (stopped) return;
      if (status === 'failed') dispatch({ type: 'statusFailed' });
      else dispatch({ type: 'status', status });
      if (keepsPolling(status)) {
        timer = setTimeout(attempt, POLL_INTERVAL_MS);
        return;
      }
      const signedIn = (await checkAuth()) === 'signed-in';
      const user = signedIn ? await loadMe() : null;
      if (!stopped) dispatch({ type: 'authChecked', signedIn, user });
    };
    void attempt();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  const signOut = useCallback(async (reason?: string, to = '/') => {
    if (reason) storeSignOutReason(reason);
    await logout();
    // No signed-out render before the reload: the sign-in screen it would
    // mount would take the stored reason away from the reloaded page.
    window.location.assign(to);
  }, []);

  // A 401 from any route signs out only when /checkauth confirms it.
  useEffect(() => {
    if (!state.signedIn) return;
    const guard = makeSessionGuard(checkAuth, () => void signOut());
    setUnauthenticatedListener(() => void guard());
    return () => setUnauthenticatedListener(null);
  }, [state.signedIn, signOut]);

  const completeSignIn = useCallback(async () => {
    const user = await loadMe();
    dispatch({ type: 'signedIn', user });
    return user;
  }, []);

  const display = useMemo<DateDisplay>(
    () => ({
      timeZone: state.user?.timeZone ?? defaultDisplay.timeZone,
      timeFormat: state.user?.timeFormat === '12h' ? '12h' : '24h',
    }),
    [state.user?.timeZone, state.user?.timeFormat],
  );

  const api = useMemo<SessionApi>(
    () => ({ state, dispatch, display, signOut, completeSignIn, isAdmin: !!state.user?.admin }),
    [state, display, signOut, completeSignIn],
  );
  return <SessionContext.Provider value={api}>{children}</SessionContext.Provider>;
}
