// The one HTTP client of the application: same origin, the session cookie
// included, JSON both ways. Failures are ApiError values read from the
// server's error envelope {code, message, details}.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: unknown[] | null;

  constructor(status: number, code: string, message: string, details: unknown[] | null = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.details = details;
  }

  // The first detail as text, for showing beside the message.
  get detail(): string {
    const first = this.details?.[0];
    return first === undefined || first === null ? '' : String(first);
  }
}

// A 401 or the code Unauthenticated: the session may be gone (or, on an
// administrator route or a wrong current password, it may not).
export function isUnauthenticated(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 401 || err.code === 'Unauthenticated');
}

// Reads an error answer. Bodies that are not the envelope (a proxy's page,
// an empty body) still give an error with the HTTP status.
export async function readError(res: Response): Promise<ApiError> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    // the body could not be read; the status still tells something
  }
  try {
    const body = JSON.parse(text) as { code?: unknown; message?: unknown; details?: unknown };
    if (body && typeof body === 'object' && typeof body.message === 'string') {
      const details = Array.isArray(body.details) ? body.details : null;
      return new ApiError(res.status, typeof body.code === 'string' ? body.code : '', body.message, details);
    }
  } catch {
    // not JSON
  }
  return new ApiError(res.status, '', res.statusText || `Request failed with status ${res.status}`);
}

export type Query = Record<string, string | number | boolean | undefined | null>;

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue;
    params.set(k, String(v));
  }
  const qs = params.toString();
  return qs ? `${path}${path.includes('?') ? '&' : '?'}${qs}` : path;
}

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  body?: unknown;
  query?: Query;
  // A FormData body is sent as multipart, without a JSON content type.
  form?: FormData;
  // Set when a 401 must not start the session check (the check itself,
  // sign-in forms).
  noSessionCheck?: boolean;
}

type UnauthenticatedListener = () => void;
let onUnauthenticated: UnauthenticatedListener | null = null;

// The session layer listens here: it confirms a 401 with GET /checkauth
// before signing anybody out.
export function setUnauthenticatedListener(fn: UnauthenticatedListener | null): void {
  onUnauthenticated = fn;
}

export async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  let body: BodyInit | undefined;
  if (opts.form) {
    body = opts.form;
  } else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(withQuery(path, opts.query), {
      method: opts.method ?? 'GET',
      credentials: 'include',
      headers,
      body,
    });
  } catch (e) {
    throw new ApiError(0, 'Unavailable', 'The server cannot be reached.', [String(e)]);
  }
  if (!res.ok) {
    const err = await readError(res);
    if (!opts.noSessionCheck && isUnauthenticated(err)) onUnauthenticated?.();
    throw err;
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as T;
  }
}

export const get = <T>(path: string, query?: Query, opts: RequestOptions = {}) =>
  request<T>(path, { ...opts, query });
export const post = <T>(path: string, body?: unknown, opts: RequestOptions = {}) =>
  request<T>(path, { ...opts, method: 'POST', body: body ?? {} });
export const put = <T>(path: string, body?: unknown, opts: RequestOptions = {}) =>
  request<T>(path, { ...opts, method: 'PUT', body: body ?? {} });
export const patch = <T>(path: string, body?: unknown, opts: RequestOptions = {}) =>
  request<T>(path, { ...opts, method: 'PATCH', body: body ?? {} });
export const del = <T>(path: string, query?: Query, opts: RequestOptions = {}) =>
  request<T>(path, { ...opts, method: 'DELETE', query });

// Message for an error shown to the user: the server's text, then its detail.
export function errorText(err: unknown, fallback: string): string {
  if (err instanceof ApiError) {
    if (err.status === 0) return err.message;
    return err.detail ? `${err.message}: ${err.detail}` : err.message || fallback;
  }
  return fallback;
}
