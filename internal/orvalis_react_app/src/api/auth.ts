import { get, post, request, isUnauthenticated } from './client';
import type { ServerStatusWord, User } from './types';

const KNOWN: ServerStatusWord[] = ['uninitialized', 'suspended', 'startingup', 'active'];

// The status word; an answer without one of the known words is "unknown".
export async function fetchServerStatus(): Promise<ServerStatusWord> {
  const body = await get<{ status?: unknown }>('/server/status', undefined, { noSessionCheck: true });
  const word = body?.status;
  return KNOWN.includes(word as ServerStatusWord) ? (word as ServerStatusWord) : 'unknown';
}

export type AuthCheck = 'signed-in' | 'signed-out' | 'failed';

// GET /checkauth: 204 with a session, 401 without; anything else tells
// nothing about the session.
export async function checkAuth(): Promise<AuthCheck> {
  try {
    await get<void>('/checkauth', undefined, { noSessionCheck: true });
    return 'signed-in';
  } catch (e) {
    return isUnauthenticated(e) ? 'signed-out' : 'failed';
  }
}

export const fetchMe = () => get<User>('/me');

// Both sign-ins count only when the answer says "logged in".
export async function login(email: string, password: string): Promise<boolean> {
  const body = await post<{ status?: string }>('/auth/login', { email, password }, { noSessionCheck: true });
  return body?.status === 'logged in';
}

export async function adminCodeLogin(code: string): Promise<boolean> {
  const body = await request<{ status?: string }>(`/auth/settings/${encodeURIComponent(code)}`, {
    noSessionCheck: true,
  });
  return body?.status === 'logged in';
}

export async function logout(): Promise<void> {
  try {
    await get<void>('/logout', undefined, { noSessionCheck: true });
  } catch {
    // signing out goes on whatever the server says
  }
}

export interface InitializeBody {
  serverUrl: string;
  name: string;
  email: string;
  password: string;
}

export const initialize = (body: InitializeBody) => post<{ recommendation?: string }>('/initialize', body);
export const finalizeInitialization = (disable: string) => post<void>('/initialize/finalize', { disable });
