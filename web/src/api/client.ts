// The transport under the typed API: same origin, cookies included, JSON
// bodies, 401 handling, 204, error answers, and the logged-in flag.
import { has, label, t } from '../i18n';
import type { Key } from '../messages';
import { navigate } from '../router';

const AUTH_KEY = 'ql_authed';
export const MODE_KEY = 'ql_mode';

/**
 * Whether this browser holds a session, as far as the panel knows: set by a
 * login, cleared by a logout, a password change or any 401. The cookie itself
 * is HttpOnly, so this flag is the only thing pages may read.
 */
export const session = {
  loggedIn: (): boolean => localStorage.getItem(AUTH_KEY) === '1',
  set: (): void => localStorage.setItem(AUTH_KEY, '1'),
  clear: (): void => localStorage.removeItem(AUTH_KEY),
};

export class ApiError extends Error {
  constructor(
    message: string,
    public status: number,
    /** The decoded error answer, for keys beside "error" (code, retryAfterSec, port). */
    public body?: Record<string, unknown>,
  ) {
    super(message);
  }

  /** The answer's stable code ("invalid_credentials"), or "" when it carries none. */
  get code(): string {
    return typeof this.body?.code === 'string' ? this.body.code : '';
  }
}

// Codes whose answer text carries the one detail the panel cannot know
// (which field, which line, which state): their wording is followed by it.
const DETAILED = new Set(['validation', 'conflict']);

/**
 * A refused value in the panel's words, from the answer's field and reason
 * (with its limits); undefined when the panel has no wording for them.
 */
function invalidText(body: Record<string, unknown>): string | undefined {
  const { field, reason } = body;
  if (typeof field !== 'string' || typeof reason !== 'string') return undefined;
  const key = `invalid.${reason}`;
  const fieldKey = `field.${field}`;
  if (!has(key) || (field && !has(fieldKey))) return undefined;
  const params: Record<string, string | number> = { field: field ? t(fieldKey as Key) : t('field.record') };
  for (const k of ['min', 'max'] as const) {
    const v = body[k];
    if (typeof v === 'number') params[k] = v;
  }
  // A value the server names (a reserved port's use) in the panel's words.
  if (typeof body.value === 'string') params.value = label(`value.${reason}`, body.value);
  return t(key, params);
}

/**
 * What the panel says about a failure, in its own language: a refused value
 * by its field and reason, else the wording of the answer's code (with the
 * server's detail where only the server knows it), else the text.
 */
export function errorText(e: unknown): string {
  if (!(e instanceof Error)) return String(e);
  if (!(e instanceof ApiError)) return e.message;
  if (e.status === 0) return t('err.network', { detail: e.message });
  if (e.code === 'validation' && e.body) {
    const own = invalidText(e.body);
    if (own) return own;
  }
  const key = `err.${e.code}`;
  if (!e.code || !has(key)) return e.message;
  const params: Record<string, string | number> = {};
  for (const [k, v] of Object.entries(e.body ?? {})) if (typeof v === 'number' || typeof v === 'string') params[k] = v;
  const text = t(key, params);
  if (!DETAILED.has(e.code) || !e.message) return text;
  return `${text}: ${e.message.replace(/^validation error: /, '')}`;
}

/** One request; `path` is a concrete path. Pages call through index.ts, never this. */
export async function request<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: 'include', headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
  if (res.status === 401 && path !== '/api/login') {
    session.clear();
    if (window.location.pathname !== '/login') navigate('/login');
    throw new ApiError(t('err.session_expired'), 401);
  }
  if (res.status === 204) return undefined as T;
  let data: unknown = undefined;
  const text = await res.text();
  try {
    data = text ? JSON.parse(text) : undefined;
  } catch {
    data = undefined;
  }
  if (!res.ok) {
    const msg =
      data && typeof data === 'object' && typeof (data as { error?: unknown }).error === 'string'
        ? (data as { error: string }).error
        : res.statusText || `HTTP ${res.status}`;
    throw new ApiError(msg, res.status, data && typeof data === 'object' ? (data as Record<string, unknown>) : undefined);
  }
  return data as T;
}
