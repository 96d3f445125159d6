// Generated from docs/api.md ("## Shapes") by `npm run gen:api`; edit the document, not this file.

export type ProxyType = 'http' | 'socks5';
export type ProxyStatus = 'unknown' | 'checking' | 'online' | 'offline';
export type AuthMode = '' | 'open' | 'userpass' | 'whitelist' | 'whitelist_userpass';
export type RouteClass = 'upstream' | 'resource' | 'direct' | 'reject' | 'unknown' | 'unattributed';
export type RouteTotals = Record<RouteClass, { up: number; down: number }>;
export type Flag = { enable: boolean };

export interface Upstream {
  id?: string;
  name: string;
  type: ProxyType;
  host: string;
  port: number;
  username?: string;
  password?: string;
  geo?: string;
  status?: ProxyStatus;
  latencyMs?: number;
  lastCheckAt?: string;
  seq?: number;
}
export interface PortPlan {
  quotaBytes?: number;
  quotaCounts?: 'upstream' | 'all';
  period?: 'none' | 'daily' | 'weekly' | 'monthly';
  resetDay?: number;
  expiresAt?: string;
  maxConnections?: number;
  maxClients?: number;
  clientWindowSec?: number;
  atLimit?: 'refuse' | 'bypass-only';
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
  warning: '' | 'near' | 'over';
  warnedPercent: number;
  resetAtMs: number;
  enforcement: 'edge' | 'core' | 'observe';
  enforcementLagMs: number;
  /** Limits the plan sets that this inbound mode does not enforce. */
  notEnforced: ('maxConnections' | 'maxClients')[];
}
export interface Port {
  id?: string;
  portNumber: number;
  upstreamId: string;
  backupUpstreamIds?: string[];
  profileId: string;
  authMode: AuthMode;
  username?: string;
  password?: string;
  group?: string;
  enabled: boolean;
  shardId?: number;
  plan?: PortPlan | null;
  status?: 'active' | 'idle' | 'down';
  upBps?: number;
  downBps?: number;
  connections?: number;
}
export interface PortListItem extends Port {
  listenError: string;
  configError: string;
  upstreamName?: string;
  activeUpstreamId: string;
  usage?: PlanState;
}
export interface PortTotals {
  today: RouteTotals;
  last24h: RouteTotals;
  last7d: RouteTotals;
  sinceReset: RouteTotals;
  resetAtMs: number;
}
export interface RuleProfile {
  id?: string;
  name: string;
  mode: 'bypass_list' | 'proxy_list';
  catchAll?: '' | 'proxy' | 'direct' | 'reject';
  ruleCount?: number;
}
export interface DomainRule {
  id?: string;
  profileId: string;
  pattern: string;
  kind: 'domain' | 'suffix' | 'keyword' | 'wildcard' | 'regex' | 'ipcidr' | '';
  action: '' | 'proxy' | 'direct' | 'reject' | 'resource';
  note?: string;
  resourceGroup?: string;
}
export interface WhitelistIP {
  id?: string;
  cidr: string;
  note?: string;
  addedAt?: string;
}
export interface ResourceProxy {
  id?: string;
  name: string;
  type: ProxyType;
  host: string;
  port: number;
  username?: string;
  password?: string;
  group: string;
  status?: ProxyStatus;
  latencyMs?: number;
}
export interface HealthCheckConfig {
  target: string;
  intervalSec: number;
  timeoutSec: number;
  holdDownSec: number;
  concurrency: number;
}
export interface ProxyHealth {
  id: string;
  kind: 'upstream' | 'resource';
  name: string;
  status: 'checking' | 'online' | 'offline';
  latencyMs?: number;
  lastCheckAt: string;
  changedAt: string;
  lastError?: string;
}
export interface NeverBypassRule {
  id?: string;
  pattern: string;
  kind: string;
  note?: string;
}
export interface AutoBypassConfig {
  enabled: boolean;
  thresholdMbps: number;
  windowSec: number;
  includeRootWildcard: boolean;
  pinTtlHours: number;
}
export interface AutoBypassedDomain {
  id: string;
  host: string;
  scope: string;
  peakMbps: number;
  addedAt: string;
  expiresAt?: string;
  pinned: boolean;
}
export interface AuditEntry {
  id: string;
  ts: string;
  actor: string;
  action: string;
  detail: string;
}
export interface EgressGuard {
  state: 'active' | 'unavailable' | 'off';
  healthy: boolean;
  ruleGuard: 'literal' | 'resolving' | 'none';
  gid?: number;
  lastError?: string;
  lastDrift?: string;
  checkedAtMs?: number;
}
export interface Health {
  status: 'ok' | 'degraded';
  reason?: string;
  lastApplyError?: { action: string; atMs: number; message?: string };
  egressGuard: EgressGuard;
}
export interface Version {
  os: string;
  arch: string;
  version: string;
  commit: string;
  buildDate: string;
  mihomo: string;
}
export interface Connection {
  connection: string;
  host: string;
  portNumber: number;
  username: string;
  authMode: AuthMode;
}
export interface BulkPorts {
  count: number;
  upstreamId: string;
  profileId: string;
  startPort: number;
  authMode: AuthMode;
  backupUpstreamIds?: string[];
  plan?: PortPlan;
}
export interface FirewallStatus {
  mode: string;
  enabled: boolean;
  managedPorts: number[] | null;
  whitelistSize: number;
  healthy: boolean;
  lastError?: string;
  lastDrift?: string;
  warnings?: string[];
  checkedAtMs: number;
  egressGuard: EgressGuard;
}
export interface InboundMode {
  active: string;
  desired: string;
  pendingRestart: boolean;
  autoRestart: boolean;
  platform: string;
  nativeSupported: boolean;
}
export interface InboundModeChange extends InboundMode {
  willRestart: boolean;
  message: string;
}
export interface Overview {
  system: {
    appVersion: string;
    mihomoVersion: string;
    mihomoPinned: boolean;
    mihomoStatus: 'running' | 'restarting' | 'stopped';
    uptimeSec: number;
    mihomoRestarts: number;
    mihomoRestartWindowSec: number;
    mihomoCrashLoop: boolean;
    mihomoRestartDelayMs: number;
    totalPorts: number;
    activePorts: number;
    totalUpstreams: number;
    onlineUpstreams: number;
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
export type RouteSeriesPoint = { ts: number } & Record<RouteClass, number>;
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
export interface DomainStat {
  host: string;
  upBytes: number;
  downBytes: number;
  route: string;
  rule: string;
  rulePayload: string;
  lastSeenMs: number;
}
export interface DomainReport {
  range: string;
  sinceMs: number;
  dataSinceMs: number;
  totals: RouteTotals;
  domains: DomainStat[];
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
export interface SimpleConfig {
  inputProxy: string;
  inputType: string;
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
export interface SimpleChangeSet {
  upstreams: { id: string; name: string }[] | null;
  ports: { id: string; portNumber: number }[] | null;
}
export interface SimpleSaveResult extends SimpleConfig {
  created?: SimpleChangeSet;
  changed?: SimpleChangeSet;
  removed?: SimpleChangeSet;
}
export interface IPSuggestion {
  cidr: string;
  label: string;
  note: string;
  kind: 'client_lan' | 'client_public' | 'server_ip' | 'server_lan';
  iface?: string;
}
export interface RestoreResult {
  upstreams: number;
  ports: number;
  profiles: number;
  domainRules: number;
  whitelist: number;
  resourceProxies: number;
  neverBypass: number;
  autoBypassed: number;
  skipped?: string[];
}
export interface UpdateCheck {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  mandatory: boolean;
  canUpgrade: boolean;
  minUpgradeFrom?: string;
  publishedAt: string;
  releaseNotes: string;
  artifact?: { size?: number };
  mihomoVersion: string;
  mihomoNeedsUpdate: boolean;
}
export interface UpdateStatus {
  state: string;
  progress: number;
  error?: string;
  version?: string;
}

export interface Routes {
  'POST /api/login': { body: { username: string; password: string }; res: { username: string } };
  'POST /api/logout': { res: void };
  'POST /api/change-password': { body: { oldPassword: string; newPassword: string }; res: void };
  'GET /api/health': { res: Health };
  'GET /api/version': { res: Version };

  'GET /api/upstreams': { res: Upstream[] };
  'POST /api/upstreams': { body: Upstream; res: Upstream };
  'PUT /api/upstreams/{id}': { body: Partial<Upstream>; res: Upstream };
  'DELETE /api/upstreams/{id}': { query: { ports?: 'move' | 'disable'; to?: string; backups?: 'drop' }; res: void };
  'POST /api/upstreams/import': { body: { lines: string[] }; res: Upstream[] };
  'POST /api/upstreams/{id}/check-live': { res: Upstream };

  'GET /api/ports': { res: (PortListItem & { totals: PortTotals })[] };
  'POST /api/ports/{id}/plan/reset': { res: PlanState };
  'POST /api/ports/{id}/totals/reset': { res: void };
  'POST /api/ports': { body: Port; res: Port };
  'PUT /api/ports/{id}': { body: Partial<Port>; res: Port };
  'DELETE /api/ports/{id}': { res: void };
  'POST /api/ports/bulk': { body: BulkPorts; res: Port[] };
  'GET /api/ports/{id}/connection': { res: Connection };

  'GET /api/profiles': { res: RuleProfile[] };
  'POST /api/profiles': { body: RuleProfile; res: RuleProfile };
  'PUT /api/profiles/{id}': { body: Partial<RuleProfile>; res: RuleProfile };
  'DELETE /api/profiles/{id}': { res: void };
  'GET /api/profiles/{id}/domains': { res: DomainRule[] };
  'POST /api/domain-rules': { body: DomainRule; res: DomainRule };
  'PUT /api/domain-rules/{id}': { body: Partial<DomainRule>; res: DomainRule };
  'DELETE /api/domain-rules/{id}': { res: void };

  'GET /api/whitelist': { res: WhitelistIP[] };
  'POST /api/whitelist': { body: WhitelistIP; res: WhitelistIP };
  'PUT /api/whitelist/{id}': { body: Partial<WhitelistIP>; res: WhitelistIP };
  'DELETE /api/whitelist/{id}': { res: void };
  'GET /api/resource-proxies': { res: ResourceProxy[] };
  'POST /api/resource-proxies': { body: ResourceProxy; res: ResourceProxy };
  'PUT /api/resource-proxies/{id}': { body: Partial<ResourceProxy>; res: ResourceProxy };
  'DELETE /api/resource-proxies/{id}': { res: void };
  'POST /api/resource-proxies/{id}/check-live': { res: ResourceProxy };

  'GET /api/access-config': { res: { defaultAuthMode: AuthMode } };
  'PUT /api/access-config': { body: { defaultAuthMode: AuthMode }; res: { defaultAuthMode: AuthMode } };
  'GET /api/sniffer-config': { res: Flag };
  'PUT /api/sniffer-config': { body: Flag; res: Flag };
  'GET /api/rules2-config': { res: Flag };
  'PUT /api/rules2-config': { body: Flag; res: Flag };
  'GET /api/access-log-config': { res: Flag };
  'PUT /api/access-log-config': { body: Flag; res: Flag };
  'GET /api/plan-webhook': { res: { url: string } };
  'PUT /api/plan-webhook': { body: { url: string }; res: { url: string } };
  'GET /api/local-access-config': { res: Flag };
  'PUT /api/local-access-config': { body: Flag; res: Flag };
  'POST /api/mihomo/reload': { res: void };
  'POST /api/mihomo/restart': { res: void };
  'POST /api/mihomo/check': { res: { ok: boolean; output: string } };
  'GET /api/firewall/status': { res: FirewallStatus };
  'GET /api/health-check-config': { res: HealthCheckConfig };
  'PUT /api/health-check-config': { body: Partial<HealthCheckConfig>; res: HealthCheckConfig };
  'GET /api/proxy-health': {
    res: {
      config: HealthCheckConfig;
      proxies: ProxyHealth[];
      ports: { portId: string; portNumber: number; activeUpstreamId: string; movedAt: string }[];
    };
  };
  'GET /api/inbound/mode': { res: InboundMode };
  'PUT /api/inbound/mode': { body: { mode: string }; res: InboundModeChange };

  'GET /api/overview': { res: Overview };
  'GET /api/stats/bw': { query: { range?: '24h' | '7d' }; res: { ts: number; up: number; down: number }[] };
  'GET /api/stats/route-series': { query: { range?: '1h' | '24h' | '7d' }; res: RouteSeriesPoint[] };
  'GET /api/stats/summary': { query: { range?: '24h' | '7d' }; res: StatsSummary };
  'GET /api/stats/domains': { query: { range?: '1m' | '10m' | '1h' | '24h' }; res: DomainReport };
  'POST /api/stats/domains/reset': { res: void };
  'GET /api/audit': { res: AuditEntry[] };
  'GET /api/ws/live': { msg: LiveMsg };
  'GET /api/ws/port-traffic': { query: { port: string }; msg: PortTrafficMsg };

  'GET /api/autobypass/config': { res: AutoBypassConfig };
  'PUT /api/autobypass/config': { body: AutoBypassConfig; res: AutoBypassConfig };
  'GET /api/autobypass/domains': { res: AutoBypassedDomain[] };
  'POST /api/autobypass/domains/{id}/pin': { body: { pinned: boolean }; res: void };
  'DELETE /api/autobypass/domains/{id}': { res: void };
  'GET /api/autobypass/never': { res: NeverBypassRule[] };
  'POST /api/autobypass/never': { body: NeverBypassRule; res: NeverBypassRule };
  'PUT /api/autobypass/never/{id}': { body: Partial<NeverBypassRule>; res: NeverBypassRule };
  'DELETE /api/autobypass/never/{id}': { res: void };

  'GET /api/simple/config': { res: SimpleConfig };
  'POST /api/simple/config': { body: SimpleConfig; res: SimpleSaveResult };
  'GET /api/simple/ip-suggestions': { res: { suggestions: IPSuggestion[] | null } };

  'GET /api/backup': { res: unknown };
  'POST /api/restore': { body: unknown; res: RestoreResult };
  'GET /api/update/check': { res: UpdateCheck };
  'POST /api/update/apply': { body: { targetVersion: string }; res: { nonce: string; state: string; targetVersion: string } };
  'GET /api/update/status': { res: UpdateStatus };
}
