import { describe, expect, it } from 'vitest';
import { countdownText, initialRegistration, registrationReducer, REQUEST_LIFETIME_MS, secondsLeft, type RegistrationAction,
  type RegistrationState } from './registration';

const request = (requestId: string) => ({
  requestId, uuid: `uuid-${requestId}`, name: `agent ${requestId}`, ip: '127.0.0.1',
  metadata: { os: 'linux', os_type: 'debian', os_version: '12', arch: 'amd64', user: 'orvalis' }, expiresAt: '2026-01-01T00:05:00Z',
});
const run = (actions: RegistrationAction[], from: RegistrationState = initialRegistration) => actions.reduce(registrationReducer, from);

describe('registration requests', () => {
  it('open on the event with the agent facts, once per request', () => {
    const s = run([{ type: 'requested', data: request('r1'), now: 0 }, { type: 'requested', data: request('r1'), now: 5 },
      { type: 'requested', data: { uuid: 'no request id' }, now: 5 }, { type: 'requested', data: 'not an object', now: 5 }]);
    expect(s.pending).toEqual([{ requestId: 'r1', uuid: 'uuid-r1', name: 'agent r1', ip: '127.0.0.1',
      metadata: request('r1').metadata, deadline: REQUEST_LIFETIME_MS }]);
  });

  it.each([
    ['approved', 'r1', ['r2']],
    ['denied', 'r2', ['r1']],
    ['decided for another request', 'r9', ['r1', 'r2']],
  ])('close on the event %s with the same request id', (_name, decided, left) => {
    const s = run([{ type: 'requested', data: request('r1'), now: 0 }, { type: 'requested', data: request('r2'), now: 0 },
      { type: 'decided', data: { requestId: decided, uuid: 'x', name: 'y' } }]);
    expect(s.pending.map((p) => p.requestId)).toEqual(left);
    expect(s.timedOut).toBe(false);
  });

  it('count down 300 seconds and time out at 0', () => {
    let s = run([{ type: 'requested', data: request('r1'), now: 1_000 }]);
    const p = s.pending[0];
    expect([secondsLeft(p, 1_000), secondsLeft(p, 1_001), secondsLeft(p, 241_000), secondsLeft(p, 400_000)]).toEqual([300, 300, 60, 0]);
    expect(countdownText(secondsLeft(p, 1_000))).toBe('5:00');
    expect(countdownText(secondsLeft(p, 292_000))).toBe('0:09');
    s = run([{ type: 'tick', now: 300_999 }], s);
    expect(s.pending).toHaveLength(1);
    s = run([{ type: 'tick', now: 301_000 }], s);
    expect(s).toEqual({ pending: [], timedOut: true });
    expect(run([{ type: 'dismissTimedOut' }], s).timedOut).toBe(false);
  });

  it('a request answered here closes without waiting for its event', () => {
    const s = run([{ type: 'requested', data: request('r1'), now: 0 }, { type: 'answered', requestId: 'r1' },
      { type: 'decided', data: { requestId: 'r1' } }]);
    expect(s).toEqual(initialRegistration);
  });
});
