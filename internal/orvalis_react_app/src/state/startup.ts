import type { ServerStatusWord, User } from '../api/types';

// The start-up handshake and the sign-in state, as a reducer: the effects
// (polling every 5 s, /checkauth, /me) live in SessionProvider.

export type SiteState = 'loading' | 'ready' | 'error';

export interface SessionState {
  site: SiteState;
  serverStatus: ServerStatusWord;
  signedIn: boolean;
  user: User | null;
}

export const initialSession: SessionState = { site: 'loading', serverStatus: 'unknown', signedIn: false, user: null };

export type SessionAction =
  | { type: 'statusFailed' }
  | { type: 'status'; status: ServerStatusWord }
  | { type: 'authChecked'; signedIn: boolean; user: User | null }
  | { type: 'signedIn'; user: User | null }
  | { type: 'userMerged'; patch: Partial<User> }
  | { type: 'userReplaced'; user: User };

export function sessionReducer(state: SessionState, action: SessionAction): SessionState {
  switch (action.type) {
    case 'statusFailed':
      return state.site === 'ready' ? state : { ...state, site: 'error' };
    case 'status':
      // "startingup" keeps (or brings back) the loading screen; any other
      // word is remembered and the auth check follows.
      if (action.status === 'startingup') return { ...state, site: 'loading', serverStatus: action.status };
      return { ...state, serverStatus: action.status };
    case 'authChecked':
      return { ...state, site: 'ready', signedIn: action.signedIn, user: action.signedIn ? action.user : null };
    case 'signedIn':
      return { ...state, signedIn: true, user: action.user };
    case 'userMerged':
      return state.user ? { ...state, user: { ...state.user, ...action.patch } } : state;
    case 'userReplaced':
      return { ...state, user: action.user };
  }
}

// Whether the handshake polls again after this answer.
export const keepsPolling = (status: ServerStatusWord | 'failed') => status === 'startingup' || status === 'failed';

export type Screen = 'loading' | 'error' | 'suspended' | 'admin-code' | 'signed-out' | 'shell';

export function screenFor(state: SessionState): Screen {
  if (state.site === 'loading') return 'loading';
  if (state.site === 'error' || state.serverStatus === 'unknown') return 'error';
  if (state.serverStatus === 'suspended') return 'suspended';
  if (state.signedIn) return 'shell';
  if (state.serverStatus === 'uninitialized') return 'admin-code';
  return 'signed-out';
}

// The userUpdate event merges into the current user only when it names it.
export function userUpdatePatch(current: User | null, data: unknown): Partial<User> | null {
  if (!current || !data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  if (typeof d.id !== 'number' || d.id !== current.id) return null;
  const patch: Partial<User> = {};
  if (typeof d.email === 'string') patch.email = d.email;
  if (typeof d.name === 'string') patch.name = d.name;
  if (typeof d.phone === 'string' || d.phone === null) patch.phone = d.phone as string | null;
  if (typeof d.admin === 'boolean') patch.admin = d.admin;
  return patch;
}

export const DEFAULT_LOGOUT_REASON = 'You have been logged out because your account was changed by an administrator.';

export function logoutReason(data: unknown): string {
  if (data && typeof data === 'object') {
    const reason = (data as Record<string, unknown>).reason;
    if (typeof reason === 'string' && reason.trim() !== '') return reason;
  }
  return DEFAULT_LOGOUT_REASON;
}
