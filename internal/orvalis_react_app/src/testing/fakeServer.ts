import { vi } from 'vitest';

// A stand-in for the server behind fetch in component tests: answers by
// "METHOD /path" and records every call with its JSON body.
export type Answer = { status?: number; body?: unknown } | ((body: unknown) => { status?: number; body?: unknown });

export interface Call {
  method: string;
  path: string;
  body: unknown;
}

export function fakeServer(routes: Record<string, Answer>) {
  const calls: Call[] = [];
  const fetch = vi.fn(async (input: string, init: RequestInit = {}) => {
    const method = init.method ?? 'GET';
    const url = new URL(input, 'http://localhost');
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    calls.push({ method, path: url.pathname + url.search, body });
    const route = routes[`${method} ${url.pathname}`];
    if (!route) return new Response('{"code":"NotFound","details":null,"message":"no route"}', { status: 404 });
    const a = typeof route === 'function' ? route(body) : route;
    const status = a.status ?? 200;
    return new Response(status === 204 || a.body === undefined ? null : JSON.stringify(a.body), {
      status, headers: { 'Content-Type': 'application/json' },
    });
  });
  vi.stubGlobal('fetch', fetch);
  return { calls, paths: () => calls.map((c) => `${c.method} ${c.path}`) };
}

export const UNAUTHENTICATED = { status: 401, body: { code: 'Unauthenticated', details: null, message: 'Invalid credentials' } };
