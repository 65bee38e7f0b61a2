import { describe, expect, it } from 'vitest';
import { initialSession, keepsPolling, logoutReason, screenFor, sessionReducer, userUpdatePatch, DEFAULT_LOGOUT_REASON,
  type SessionAction, type SessionState } from './startup';

const after = (actions: SessionAction[]) => actions.reduce(sessionReducer, initialSession);

describe('start-up screens', () => {
  it.each<[string, SessionAction[], ReturnType<typeof screenFor>]>([
    ['before any answer', [], 'loading'],
    ['server unreachable', [{ type: 'statusFailed' }], 'error'],
    ['starting up after a failure brings back loading', [{ type: 'statusFailed' }, { type: 'status', status: 'startingup' }], 'loading'],
    ['unknown word stays on the error screen',
      [{ type: 'status', status: 'unknown' }, { type: 'authChecked', signedIn: false, user: null }], 'error'],
    ['suspended', [{ type: 'status', status: 'suspended' }, { type: 'authChecked', signedIn: true, user: null }], 'suspended'],
    ['uninitialized shows the admin-code screen',
      [{ type: 'status', status: 'uninitialized' }, { type: 'authChecked', signedIn: false, user: null }], 'admin-code'],
    ['active and signed out', [{ type: 'status', status: 'active' }, { type: 'authChecked', signedIn: false, user: null }], 'signed-out'],
    ['active and signed in',
      [{ type: 'status', status: 'active' }, { type: 'authChecked', signedIn: true, user: { id: 1, email: 'a@b.c', name: 'A' } }], 'shell'],
  ])('%s', (_name, actions, screen) => {
    expect(screenFor(after(actions))).toBe(screen);
  });

  it('polls again only while starting up or unreachable', () => {
    expect(['startingup', 'failed', 'active', 'uninitialized', 'suspended', 'unknown'].map((s) => keepsPolling(s as never)))
      .toEqual([true, true, false, false, false, false]);
  });
});

describe('live changes of the current user', () => {
  const me: SessionState['user'] = { id: 4, email: 'old@x.io', name: 'Old', phone: null, admin: true };
  it.each<[string, unknown, object | null]>([
    ['own update merges the four fields', { id: 4, email: 'new@x.io', name: 'New', phone: '+1', admin: false, enabled: true },
      { email: 'new@x.io', name: 'New', phone: '+1', admin: false }],
    ['another user changes nothing', { id: 5, name: 'Other' }, null],
    ['an id as text changes nothing', { id: '4', name: 'New' }, null],
    ['not an object', 'hello', null],
  ])('%s', (_name, data, patch) => {
    expect(userUpdatePatch(me, data)).toEqual(patch);
  });

  it('logout keeps its reason, or the default', () => {
    expect(logoutReason({ reason: 'Your account was disabled by an administrator.' })).toBe('Your account was disabled by an administrator.');
    expect(logoutReason({})).toBe(DEFAULT_LOGOUT_REASON);
    expect(logoutReason('x')).toBe(DEFAULT_LOGOUT_REASON);
  });
});
