// The connection state of the event stream as a pure machine, so that its
// timing rules can be tested with fake clocks:
// - an error makes it "reconnecting" and counts an attempt;
// - 5 s after the connection was lost a banner shows the attempt count;
// - 30 s after it was lost it is "disconnected", and the next error then
//   signs the user out.
// The browser's offline event counts as an error.

export const BANNER_AFTER_MS = 5_000;
export const DISCONNECTED_AFTER_MS = 30_000;

export type StreamPhase = 'connecting' | 'open' | 'reconnecting' | 'disconnected';

export interface StreamState {
  phase: StreamPhase;
  attempts: number;
  lostSince: number | null;
  banner: boolean;
  signOut: boolean;
}

export const initialStream: StreamState = {
  phase: 'connecting',
  attempts: 0,
  lostSince: null,
  banner: false,
  signOut: false,
};

export type StreamEvent =
  | { type: 'open' }
  | { type: 'error'; now: number }
  | { type: 'offline'; now: number }
  | { type: 'tick'; now: number };

function timed(state: StreamState, now: number): StreamState {
  if (state.lostSince === null) return state;
  const down = now - state.lostSince;
  const banner = down >= BANNER_AFTER_MS;
  const phase: StreamPhase = down >= DISCONNECTED_AFTER_MS ? 'disconnected' : state.phase;
  if (banner === state.banner && phase === state.phase) return state;
  return { ...state, banner, phase };
}

export function streamReducer(state: StreamState, event: StreamEvent): StreamState {
  if (state.signOut) return state;
  switch (event.type) {
    case 'open':
      return { ...initialStream, phase: 'open' };
    case 'error':
    case 'offline': {
      if (state.phase === 'disconnected') return { ...state, signOut: true };
      const next: StreamState = {
        ...state,
        phase: 'reconnecting',
        attempts: state.attempts + 1,
        lostSince: state.lostSince ?? event.now,
      };
      return timed(next, event.now);
    }
    case 'tick':
      return timed(state, event.now);
  }
}

// The event types the application listens to.
export const EVENT_TYPES = [
  'notification',
  'job_progress',
  'job_finished',
  'userUpdate',
  'logout',
  'agent_registration',
  'agent_registration_approved',
  'agent_registration_denied',
  'agent_deleted',
  'connection_health',
] as const;

export type EventType = (typeof EVENT_TYPES)[number];

export function parseEventData(raw: string): unknown {
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}
