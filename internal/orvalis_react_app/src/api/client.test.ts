import { describe, expect, it, vi } from 'vitest';
import { ApiError, errorText, get, isUnauthenticated, post, readError, setUnauthenticatedListener, withQuery } from './client';
import { checkAuth } from './auth';
import { makeSessionGuard } from '../state/sessionGuard';

function answer(status: number, body: string, contentType = 'application/json') {
  return new Response(status === 204 ? null : body, { status, headers: { 'Content-Type': contentType } });
}

describe('error envelope', () => {
  it.each([
    ['envelope with a detail', 400, '{"code":"BadRequest","details":["unexpected end"],"message":"Invalid JSON"}',
      { status: 400, code: 'BadRequest', message: 'Invalid JSON', details: ['unexpected end'] }, 'Invalid JSON: unexpected end'],
    ['envelope without details', 401, '{"code":"Unauthenticated","details":null,"message":"Invalid credentials"}',
      { status: 401, code: 'Unauthenticated', message: 'Invalid credentials', details: null }, 'Invalid credentials'],
    ['unknown code keeps the message', 500, '{"code":"Code(30)","details":null,"message":"x"}',
      { status: 500, code: 'Code(30)', message: 'x', details: null }, 'x'],
    ['a page instead of JSON', 502, '<html>Bad gateway</html>',
      { status: 502, code: '', details: null }, null],
    ['an empty body', 500, '', { status: 500, code: '', details: null }, null],
    ['JSON without a message', 400, '{"error":"nope"}', { status: 400, code: '', details: null }, null],
  ])('%s', async (_name, status, body, want, text) => {
    const err = await readError(answer(status, body));
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject(want);
    if (text) expect(errorText(err, 'fallback')).toBe(text);
    else expect(err.message).not.toBe('');
  });

  it('unauthenticated is a 401 or the code name', () => {
    expect(isUnauthenticated(new ApiError(401, '', 'x'))).toBe(true);
    expect(isUnauthenticated(new ApiError(400, 'Unauthenticated', 'x'))).toBe(true);
    expect(isUnauthenticated(new ApiError(403, 'PermissionDenied', 'x'))).toBe(false);
    expect(isUnauthenticated(new Error('x'))).toBe(false);
  });

  it('sends JSON with credentials to the same origin and reads 204 as nothing', async () => {
    const fetch = vi.fn(async () => answer(204, ''));
    vi.stubGlobal('fetch', fetch);
    await expect(post('/notifications/mark-seen', { ids: [1, 2] })).resolves.toBeUndefined();
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/notifications/mark-seen');
    expect(init.credentials).toBe('include');
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"ids":[1,2]}');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('drops empty query values and escapes the rest', () => {
    expect(withQuery('/activity', { q: 'a&b c', action: '', user: undefined, limit: 20 })).toBe('/activity?q=a%26b+c&limit=20');
    expect(withQuery('/x?y=1', { z: 2 })).toBe('/x?y=1&z=2');
  });

  it('a network failure is an error with status 0', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch'); }));
    await expect(get('/me')).rejects.toMatchObject({ status: 0, code: 'Unavailable' });
  });
});

describe('401 confirmation', () => {
  // Routes answer as given; /checkauth answers `checkauth`.
  function server(checkauth: number | 'down', route = 401) {
    return vi.fn(async (url: string) => {
      if (url === '/checkauth') {
        if (checkauth === 'down') throw new TypeError('Failed to fetch');
        if (checkauth === 204) return answer(204, '');
        if (checkauth === 401) return answer(401, '{"code":"Unauthenticated","details":null,"message":"Invalid credentials"}');
        return answer(checkauth, '{"code":"Internal","details":null,"message":"boom"}');
      }
      return answer(route, '{"code":"Unauthenticated","details":null,"message":"Invalid credentials"}');
    });
  }

  it.each([
    ['session confirmed gone', 401, true],
    ['administrator route refused, session alive', 204, false],
    ['server unreachable during the check', 'down' as const, false],
    ['checkauth failing otherwise', 500, false],
  ])('%s', async (_name, checkauth, signedOut) => {
    const fetch = server(checkauth);
    vi.stubGlobal('fetch', fetch);
    const signOut = vi.fn();
    const guard = makeSessionGuard(checkAuth, signOut);
    let checking: Promise<void> = Promise.resolve();
    setUnauthenticatedListener(() => { checking = guard(); });
    try {
      await expect(get('/settings/updater/status')).rejects.toMatchObject({ status: 401 });
      await checking;
    } finally {
      setUnauthenticatedListener(null);
    }
    expect(signOut).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    expect(fetch.mock.calls.map((c) => c[0])).toEqual(['/settings/updater/status', '/checkauth']);
  });

  it('concurrent 401s share one check', async () => {
    let release: (v: Response) => void = () => {};
    const fetch = vi.fn((url: string) =>
      url === '/checkauth' ? new Promise<Response>((r) => { release = r; }) : Promise.resolve(answer(401, '{}')));
    vi.stubGlobal('fetch', fetch);
    const signOut = vi.fn();
    const guard = makeSessionGuard(checkAuth, signOut);
    const a = guard();
    const b = guard();
    release(answer(401, '{}'));
    await Promise.all([a, b]);
    expect(fetch.mock.calls.filter((c) => c[0] === '/checkauth')).toHaveLength(1);
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('sign-in forms do not start a check', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer(401, '{"code":"Unauthenticated","message":"Invalid credentials"}')));
    const listener = vi.fn();
    setUnauthenticatedListener(listener);
    try {
      await expect(get('/checkauth', undefined, { noSessionCheck: true })).rejects.toBeInstanceOf(ApiError);
    } finally {
      setUnauthenticatedListener(null);
    }
    expect(listener).not.toHaveBeenCalled();
  });
});
