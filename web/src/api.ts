// The one client for the panel API: same origin, cookies included, JSON
// bodies, 401 handling, 204, error codes, and PUT-vs-POST for entity saves.
import { has, t } from './i18n';
import { navigate } from './router';

export const AUTH_KEY = 'ql_authed';
export const MODE_KEY = 'ql_mode';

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
 * What the panel says about a failure, in its own language: the wording of
 * the answer's code (with the server's detail where only the server knows
 * it), else the text.
 */
export function errorText(e: unknown): string {
  if (!(e instanceof Error)) return String(e);
  if (!(e instanceof ApiError)) return e.message;
  if (e.status === 0) return t('err.network', { detail: e.message });
  const key = `err.${e.code}`;
  if (!e.code || !has(key)) return e.message;
  const params: Record<string, string | number> = {};
  for (const [k, v] of Object.entries(e.body ?? {})) if (typeof v === 'number' || typeof v === 'string') params[k] = v;
  const text = t(key, params);
  if (!DETAILED.has(e.code) || !e.message) return text;
  return `${text}: ${e.message.replace(/^validation error: /, '')}`;
}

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
    localStorage.removeItem(AUTH_KEY);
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

export const api = {
  get: <T>(p: string) => request<T>('GET', p),
  post: <T>(p: string, b?: unknown) => request<T>('POST', p, b ?? undefined),
  put: <T>(p: string, b: unknown) => request<T>('PUT', p, b),
  del: (p: string) => request<void>('DELETE', p),
  /** Saves an entity: PUT collection/id when it has an id, else POST collection. */
  save: <T extends { id?: string }>(collection: string, rec: T) =>
    rec.id ? request<T>('PUT', `${collection}/${encodeURIComponent(rec.id)}`, rec) : request<T>('POST', collection, rec),
};

export function wsURL(path: string): string {
  const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${window.location.host}${path}`;
}

// Records of the API, with their JSON keys.
/** An outside HTTP or SOCKS5 proxy with a live check: upstreams and resource proxies. */
export interface ProxyRecord {
  id?: string;
  name: string;
  type: string;
  host: string;
  port: number;
  username?: string;
  password?: string;
  status?: string;
  latencyMs?: number;
}
/** What the background checks found about one upstream or resource proxy. */
export interface ProxyHealth {
  id: string;
  kind: 'upstream' | 'resource';
  name: string;
  status: string;
  latencyMs?: number;
  lastCheckAt: string;
  changedAt: string;
  lastError?: string;
}
export interface HealthCheckConfig {
  target: string;
  intervalSec: number;
  timeoutSec: number;
  holdDownSec: number;
  concurrency: number;
}
export interface HealthReport {
  config: HealthCheckConfig;
  proxies: ProxyHealth[];
  ports: { portId: string; portNumber: number; activeUpstreamId: string; movedAt: string }[];
}
export interface Upstream extends ProxyRecord {
  geo?: string;
  lastCheckAt?: string;
}
export interface Port {
  id?: string;
  portNumber: number;
  upstreamId: string;
  /** Upstreams that carry the port, in order, while the ones before them fail their checks. */
  backupUpstreamIds?: string[];
  /** The upstream that carries the port now (list answers only). */
  activeUpstreamId?: string;
  profileId: string;
  authMode: string;
  username?: string;
  password?: string;
  group?: string;
  enabled: boolean;
  status?: string;
  upBps?: number;
  downBps?: number;
  connections?: number;
  /** Why the port's listener could not be opened; empty when it listens. */
  listenError?: string;
  /** Why the core cannot serve the port (its upstream or profile is gone); empty when fine. */
  configError?: string;
  /** The name its upstream had, kept when that upstream was deleted. */
  upstreamName?: string;
  /** Bytes the port carried by route class (since the service started, at most). */
  totals?: PortTotals;
  /** The limits the port is sold with; absent when it has none. */
  plan?: PortPlan | null;
  /** The plan's figures (ports with a plan only). */
  usage?: PlanState;
}
export interface PortPlan {
  quotaBytes?: number;
  quotaCounts?: string;
  period?: string;
  resetDay?: number;
  expiresAt?: string;
  maxConnections?: number;
  maxClients?: number;
  clientWindowSec?: number;
  atLimit?: string;
  warnPercents?: number[];
}
export interface PlanState {
  usedBytes: number;
  quotaBytes: number;
  percent: number;
  periodStartMs: number;
  periodEndMs: number;
  expiresAtMs: number;
  expired: boolean;
  overQuota: boolean;
  warning: string;
  warnedPercent: number;
  resetAtMs: number;
  enforcement: string;
  enforcementLagMs: number;
  /** Limits the plan sets that this inbound mode does not enforce. */
  notEnforced: string[];
}
export interface PortTotals {
  today: RouteTotals;
  last24h: RouteTotals;
  last7d: RouteTotals;
  sinceReset: RouteTotals;
  resetAtMs: number;
}
export interface Profile {
  id?: string;
  name: string;
  mode: string;
  catchAll?: string;
  ruleCount?: number;
}
export interface DomainRule {
  id?: string;
  profileId: string;
  pattern: string;
  kind: string;
  action: string;
  note?: string;
  resourceGroup?: string;
}
export interface WhitelistIP {
  id?: string;
  cidr: string;
  note?: string;
  addedAt?: string;
}
export interface ResourceProxy extends ProxyRecord {
  group: string;
}
export interface Overview {
  system: {
    appVersion: string;
    mihomoVersion: string;
    mihomoPinned: boolean;
    mihomoStatus: string;
    uptimeSec: number;
    totalPorts: number;
    activePorts: number;
    totalUpstreams: number;
    onlineUpstreams: number;
    /** Upstreams whose first background check has not answered yet. */
    checkingUpstreams: number;
    fdLimit: number;
    fdInUse: number;
    shards: number;
    remoteAccess: boolean;
    tls: boolean;
    directAll: boolean;
  };
  totalUpBps: number;
  totalDownBps: number;
  totalConnections: number;
  savedBypassRatio: number;
  rejectConnections: number;
  report: { stalled: boolean; reason: string };
}
export interface PortLive {
  upBps: number;
  downBps: number;
  upBytes: number;
  downBytes: number;
  connections: number;
  active: boolean;
}
export interface LiveMsg {
  totalUpBps: number;
  totalDownBps: number;
  totalConnections: number;
  perPort: Record<string, PortLive>;
  savedRatio: number;
  stalled: boolean;
  bypassBps: number;
  upstreamBps: number;
  rejectConns: number;
  rejectTotal: number;
}
export interface DomainLive {
  host: string;
  upBps: number;
  downBps: number;
  connections: number;
  route: string;
}
export interface DomainClosed {
  host: string;
  upBytes: number;
  downBytes: number;
  conns: number;
  route: string;
  lastClosedMs: number;
}
export interface PortTrafficMsg {
  port: string;
  upBps: number;
  downBps: number;
  upBytes: number;
  downBytes: number;
  connections: number;
  domains: DomainLive[];
  closed: DomainClosed[];
}
export type RouteTotals = Record<'upstream' | 'resource' | 'direct' | 'reject' | 'unknown' | 'unattributed', { up: number; down: number }>;
export interface StatsSummary {
  range: string;
  sinceMs: number;
  routes: RouteTotals;
  savedBytes: number;
  upstreamBytes: number;
  totalBytes: number;
  savedRatio: number;
  liveSavedRatio: number;
  lostReports: number;
  lostBytes: number;
}
export interface SimpleConfig {
  inputProxy: string;
  inputType: string;
  /** Upstream lines every simple port falls back to, in order. */
  backupProxy?: string;
  outputProxy: string;
  rules2Enabled: boolean;
  directAll: boolean;
  domain1: string;
  mode1: string;
  domain2: string;
  isReject: boolean;
  resource: string;
  resourceType: string;
  resource2: string;
  resource2Type: string;
  whitelist: string;
  ipAuthEnabled: boolean;
  portAuthEnabled: boolean;
  portUsername: string;
  portPassword: string;
  portUserRandom: boolean;
  portPassRandom: boolean;
  portAuthConfigured: boolean;
  /** The plan every simple port shares; sent, it goes to all of them. */
  plan?: PortPlan;
}
/** What a Basic-form save did to upstreams and ports. */
export interface SimpleChangeSet {
  upstreams: { id: string; name: string }[] | null;
  ports: { id: string; portNumber: number }[] | null;
}
export interface SimpleSaveResult extends SimpleConfig {
  created?: SimpleChangeSet;
  changed?: SimpleChangeSet;
  removed?: SimpleChangeSet;
}
