// The agent registration requests waiting for an administrator, as a pure
// machine so that the countdown and the closing events can be tested with
// fake clocks.

export const REQUEST_LIFETIME_MS = 300_000;
export const TIMED_OUT_TEXT = 'Agent registration request timed out. Please try again from the agent.';

export interface PendingRequest {
  requestId: string;
  uuid: string;
  name: string;
  ip: string;
  metadata: Record<string, unknown> | null;
  deadline: number;
}

export interface RegistrationState {
  pending: PendingRequest[];
  timedOut: boolean;
}

export const initialRegistration: RegistrationState = { pending: [], timedOut: false };

export type RegistrationAction =
  | { type: 'requested'; data: unknown; now: number }
  | { type: 'decided'; data: unknown }
  | { type: 'answered'; requestId: string }
  | { type: 'tick'; now: number }
  | { type: 'dismissTimedOut' };

const textOf = (v: unknown): string => (typeof v === 'string' ? v : '');
const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

export function registrationReducer(state: RegistrationState, action: RegistrationAction): RegistrationState {
  switch (action.type) {
    case 'requested': {
      const d = record(action.data);
      const requestId = textOf(d?.requestId);
      if (!d || !requestId || state.pending.some((p) => p.requestId === requestId)) return state;
      const p: PendingRequest = { requestId, uuid: textOf(d.uuid), name: textOf(d.name), ip: textOf(d.ip),
        metadata: record(d.metadata), deadline: action.now + REQUEST_LIFETIME_MS };
      return { ...state, pending: [...state.pending, p] };
    }
    case 'decided':
      return without(state, textOf(record(action.data)?.requestId));
    case 'answered':
      return without(state, action.requestId);
    case 'tick': {
      const left = state.pending.filter((p) => p.deadline > action.now);
      if (left.length === state.pending.length) return state;
      return { pending: left, timedOut: true };
    }
    case 'dismissTimedOut':
      return { ...state, timedOut: false };
  }
}

function without(state: RegistrationState, requestId: string): RegistrationState {
  if (!requestId || !state.pending.some((p) => p.requestId === requestId)) return state;
  return { ...state, pending: state.pending.filter((p) => p.requestId !== requestId) };
}

export function secondsLeft(p: PendingRequest, now: number): number {
  return Math.max(0, Math.ceil((p.deadline - now) / 1000));
}

export function countdownText(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
