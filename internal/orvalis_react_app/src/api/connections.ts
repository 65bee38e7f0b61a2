import { del, get, post, put } from './client';
import { REDACTED, secretFrom, secretToSend, type SecretValue } from '../components/SecretField';

// The three kinds of connection. Database and web-task connections speak
// camelCase, shell connections snake_case; the builders below keep to each.

export type ConnectionKind = 'database' | 'shell' | 'webtask';

export interface TestResult {
  ok: boolean;
  message: string;
  status?: string;
}

// Outcome columns every kind answers.
export interface HealthFields {
  lastStatus: string | null;
  lastError: string | null;
  lastCheckedAt: string | null;
}

// Health checks, alert recipients and the enabled switch of every kind's
// editor.
export interface MonitorFields {
  autoCheckEnabled: boolean;
  autoCheckSeconds: number;
  alertEmails: string;
  alertPhones: string;
  notifyOnFailure: boolean;
  enabled: boolean;
}

// ---- database connections ----

export const DB_DRIVERS = ['postgres', 'mysql', 'sqlite', 'mssql', 'oracle', 'snowflake'] as const;

export interface DbConnection extends HealthFields {
  id: number;
  name: string;
  driver: string;
  description: string | null;
  autoCheckEnabled: boolean;
  autoCheckSeconds: number | null;
  agentUuid: string | null;
  agentName?: string;
  alertEmails: string | null;
  alertPhones: string | null;
  notifyOnFailure: boolean | null;
  enabled: boolean | null;
  maskedDsn: string;
  createdAt: string | null;
  updatedAt: string | null;
  host?: string;
  port?: string;
  database?: string;
  username?: string;
  hasPassword?: boolean;
  filePath?: string;
}

export interface DbForm extends MonitorFields {
  name: string;
  driver: string;
  dsn: string;
  description: string;
  agentUuid: string;
}

export const dbFormFrom = (c: DbConnection | null): DbForm => ({
  name: c?.name ?? '',
  driver: c?.driver ?? 'postgres',
  dsn: c?.maskedDsn ?? '',
  description: c?.description ?? '',
  agentUuid: c?.agentUuid ?? '',
  autoCheckEnabled: c?.autoCheckEnabled ?? false,
  autoCheckSeconds: c?.autoCheckSeconds ?? 3600,
  alertEmails: c?.alertEmails ?? '',
  alertPhones: c?.alertPhones ?? '',
  notifyOnFailure: c?.notifyOnFailure ?? false,
  enabled: c?.enabled ?? true,
});

export const TYPE_PASSWORD_AGAIN = 'Type the password again';

const URL_USERINFO = /^([a-z][a-z0-9+.-]*:\/\/)([^@/?#]*)@/i;
const MASK = '***';

// The address to send for the address field. The field starts with the
// server's masked copy, whose password reads "***": an unchanged field is
// not sent on save (the stored address stays). A URL whose user
// information still holds "***" is sent without that password, so the
// server keeps the stored one; any other address still holding "***" (a
// password parameter, a key=value list) would store the mask itself, so
// the editor asks for the password instead.
// A draft test always sends the address (the server borrows the stored
// password through the connection's id).
export function dsnToSend(dsn: string, masked: string | null, opts: { forTest?: boolean } = {}):
  { dsn?: string; error?: string } {
  const isNew = masked === null;
  if (!isNew && dsn === masked && !opts.forTest) return {};
  const m = URL_USERINFO.exec(dsn);
  if (!m) return dsn.includes(MASK) ? { error: TYPE_PASSWORD_AGAIN } : { dsn };
  // A masked password query parameter has no stored counterpart the server
  // would put back.
  if (queryPasswordMasked(dsn)) return { error: TYPE_PASSWORD_AGAIN };
  const colon = m[2].indexOf(':');
  const password = colon >= 0 ? m[2].slice(colon + 1) : '';
  if (password !== MASK && password !== '%2A%2A%2A') return { dsn };
  if (isNew) return { error: TYPE_PASSWORD_AGAIN };
  return { dsn: m[1] + m[2].slice(0, colon) + '@' + dsn.slice(m[0].length) };
}

function queryPasswordMasked(url: string): boolean {
  const q = url.split('#')[0].split('?')[1];
  if (!q) return false;
  return q.split('&').some((pair) => {
    const [k, v = ''] = pair.split('=');
    try {
      return k.toLowerCase() === 'password' && decodeURIComponent(v.replace(/\+/g, ' ')) === MASK;
    } catch {
      return false;
    }
  });
}

function trimmedOrNull(s: string): string | null {
  return s.trim() === '' ? null : s;
}

// Body of create and update. `original` is the stored connection being
// edited (null for a new one).
export function dbPayload(f: DbForm, original: DbConnection | null): { body?: Record<string, unknown>; error?: string } {
  const addr = dsnToSend(f.dsn, original ? original.maskedDsn : null);
  if (addr.error) return { error: addr.error };
  const body: Record<string, unknown> = {
    name: f.name.trim(),
    driver: f.driver,
    description: f.description,
    agentUuid: f.agentUuid,
    autoCheckEnabled: f.autoCheckEnabled,
    autoCheckSeconds: Math.max(0, Math.trunc(f.autoCheckSeconds) || 0),
    alertEmails: f.alertEmails,
    alertPhones: f.alertPhones,
    notifyOnFailure: f.notifyOnFailure,
  };
  if (addr.dsn !== undefined) body.dsn = addr.dsn;
  if (original) body.enabled = f.enabled;
  return { body };
}

// Body of the draft test: with the id of the edited connection, so the
// server tests with its stored password where the address leaves it out.
export function dbTestPayload(f: DbForm, original: DbConnection | null): { body?: Record<string, unknown>; error?: string } {
  const addr = dsnToSend(f.dsn, original ? original.maskedDsn : null, { forTest: true });
  if (addr.error) return { error: addr.error };
  return { body: { ...(original ? { id: original.id } : {}), driver: f.driver, dsn: addr.dsn ?? '', agentUuid: trimmedOrNull(f.agentUuid) ?? '' } };
}

export const databasesApi = {
  list: () => get<DbConnection[] | null>('/connections'),
  get: (id: number) => get<DbConnection>(`/connections/${id}`),
  create: (b: Record<string, unknown>) => post<DbConnection>('/connections', b),
  update: (id: number, b: Record<string, unknown>) => put<DbConnection>(`/connections/${id}`, b),
  remove: (id: number) => del<void>(`/connections/${id}`),
  test: (id: number) => post<TestResult>(`/connections/${id}/test`, {}),
  testDraft: (b: Record<string, unknown>) => post<TestResult>('/connections/test', b),
  duplicate: (id: number) => post<{ id: number }>(`/connections/${id}/duplicate`, {}),
};

// ---- shell connections ----

export const SHELL_SECRETS = ['ssh_password', 'ssh_private_key', 'ssh_key_pass', 'sudo_password'] as const;
export type ShellSecret = (typeof SHELL_SECRETS)[number];

export interface ShellConnection {
  id: number;
  name: string;
  description: string | null;
  agent_uuid: string | null;
  agent_name?: string;
  agent_os?: string;
  mode: string;
  run_as_user: string | null;
  sudo: boolean | null;
  host: string | null;
  port: number | null;
  ssh_username: string | null;
  auth_method: string | null;
  ssh_password: string | null;
  ssh_private_key: string | null;
  ssh_key_pass: string | null;
  sudo_password: string | null;
  auto_check_enabled: number | null;
  auto_check_interval_seconds: number;
  alert_emails: string | null;
  alert_phones: string | null;
  notify_on_failure: boolean | null;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  lastStatus: string | null;
  lastError: string | null;
  lastCheckedAt: string | null;
}

export interface ShellForm extends MonitorFields {
  name: string;
  description: string;
  agentUuid: string;
  mode: 'localhost' | 'ssh';
  host: string;
  port: number;
  sshUsername: string;
  authMethod: 'password' | 'key';
  secrets: Record<ShellSecret, SecretValue>;
  sudo: boolean;
  runAsUser: string;
}

export const shellFormFrom = (c: ShellConnection | null): ShellForm => ({
  name: c?.name ?? '',
  description: c?.description ?? '',
  agentUuid: c?.agent_uuid ?? '',
  mode: c?.mode === 'ssh' ? 'ssh' : 'localhost',
  host: c?.host ?? '',
  port: c?.port ?? 22,
  sshUsername: c?.ssh_username ?? '',
  authMethod: c?.auth_method === 'password' ? 'password' : 'key',
  secrets: {
    ssh_password: secretFrom(c?.ssh_password), ssh_private_key: secretFrom(c?.ssh_private_key),
    ssh_key_pass: secretFrom(c?.ssh_key_pass), sudo_password: secretFrom(c?.sudo_password),
  },
  sudo: c?.sudo ?? false,
  runAsUser: c?.run_as_user ?? '',
  autoCheckEnabled: (c?.auto_check_enabled ?? 0) !== 0,
  autoCheckSeconds: c?.auto_check_interval_seconds ?? 300,
  alertEmails: c?.alert_emails ?? '',
  alertPhones: c?.alert_phones ?? '',
  notifyOnFailure: c?.notify_on_failure ?? false,
  enabled: c?.enabled ?? true,
});

// A typed secret is sent as typed; an untouched stored one as the marker,
// so the server keeps it; an untouched empty one not at all.
function putSecret(body: Record<string, unknown>, key: string, s: SecretValue): void {
  if (s.touched) body[key] = s.value;
  else if (s.stored) body[key] = REDACTED;
}

export function shellPayload(f: ShellForm, id: number | null): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: f.name.trim(),
    description: f.description,
    agent_uuid: f.agentUuid,
    mode: f.mode,
    sudo: f.sudo,
    run_as_user: f.runAsUser,
    auto_check_enabled: f.autoCheckEnabled,
    auto_check_interval_seconds: Math.max(0, Math.trunc(f.autoCheckSeconds) || 0),
    alert_emails: f.alertEmails,
    alert_phones: f.alertPhones,
    notify_on_failure: f.notifyOnFailure,
  };
  if (f.mode === 'ssh') {
    Object.assign(body, { host: f.host.trim(), port: Math.trunc(f.port) || 0, ssh_username: f.sshUsername.trim(), auth_method: f.authMethod });
    putSecret(body, 'ssh_password', f.secrets.ssh_password);
    putSecret(body, 'ssh_private_key', f.secrets.ssh_private_key);
    putSecret(body, 'ssh_key_pass', f.secrets.ssh_key_pass);
  }
  if (f.sudo) putSecret(body, 'sudo_password', f.secrets.sudo_password);
  if (id !== null) {
    body.id = id;
    body.enabled = f.enabled;
  }
  return body;
}

export const shellApi = {
  list: () => get<ShellConnection[] | null>('/shell/connections'),
  get: (id: number) => get<ShellConnection>(`/shell/connections/${id}`),
  create: (b: Record<string, unknown>) => post<{ id: number }>('/shell/connections', b),
  update: (id: number, b: Record<string, unknown>) => put<void>(`/shell/connections/${id}`, b),
  remove: (id: number) => del<void>(`/shell/connections/${id}`),
  test: (id: number) => post<TestResult>(`/shell/connections/${id}/test`, {}),
  testDraft: (b: Record<string, unknown>) => post<TestResult>('/shell/connections/test', b),
  duplicate: (id: number) => post<ShellConnection>(`/shell/connections/${id}/duplicate`, {}),
  clearSecret: (id: number, field: ShellSecret) => post<void>(`/shell/connections/${id}/clear-secret`, { field }),
  generateKeyPair: (format: 'openssh' | 'pkcs8') =>
    post<{ privateKey: string; publicKey: string }>('/shell/connections/generate-keypair', { format }),
};

// ---- web-task connections ----

export const WEBTASK_AUTH_TYPES = ['none', 'basic', 'bearer', 'header'] as const;
export type WebtaskAuthType = (typeof WEBTASK_AUTH_TYPES)[number];

export interface WebtaskConnection extends HealthFields {
  id: number;
  name: string;
  description: string | null;
  baseUrl: string | null;
  authType: string;
  authConfig: Record<string, unknown> | null;
  agentUuid: string | null;
  agentName?: string;
  autoCheckEnabled: boolean;
  autoCheckSeconds: number | null;
  alertEmails: string | null;
  alertPhones: string | null;
  notifyOnFailure: boolean | null;
  enabled: boolean | null;
  createdAt: string | null;
  updatedAt: string | null;
}

export interface WebtaskForm extends MonitorFields {
  name: string;
  description: string;
  baseUrl: string;
  authType: WebtaskAuthType;
  username: string;
  headerName: string;
  // the secret of each type: basic "password", bearer "token", header "header_value"
  password: SecretValue;
  token: SecretValue;
  headerValue: SecretValue;
  agentUuid: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function webtaskFormFrom(c: WebtaskConnection | null): WebtaskForm {
  const cfg = c?.authConfig ?? {};
  const type = WEBTASK_AUTH_TYPES.find((t) => t === c?.authType?.toLowerCase()) ?? 'none';
  return {
    name: c?.name ?? '',
    description: c?.description ?? '',
    baseUrl: c?.baseUrl ?? '',
    authType: type,
    username: str(cfg.username),
    headerName: str(cfg.header_name),
    password: secretFrom(cfg.password),
    token: secretFrom(cfg.token),
    headerValue: secretFrom(cfg.header_value),
    agentUuid: c?.agentUuid ?? '',
    autoCheckEnabled: c?.autoCheckEnabled ?? true,
    autoCheckSeconds: c?.autoCheckSeconds ?? 300,
    alertEmails: c?.alertEmails ?? '',
    alertPhones: c?.alertPhones ?? '',
    notifyOnFailure: c?.notifyOnFailure ?? false,
    enabled: c?.enabled ?? true,
  };
}

// The auth configuration for the chosen type, snake_case keys. An untouched
// stored secret goes back as the marker; an untouched unset one as the
// empty text, which stores no secret.
export function webtaskAuthConfig(f: WebtaskForm): Record<string, unknown> | null {
  const secret = secretToSend;
  switch (f.authType) {
    case 'none': return {};
    case 'basic': return { username: f.username, password: secret(f.password) };
    case 'bearer': return { token: secret(f.token) };
    case 'header': return { header_name: f.headerName, header_value: secret(f.headerValue) };
  }
}

export function webtaskPayload(f: WebtaskForm, isUpdate: boolean): Record<string, unknown> {
  return {
    name: f.name.trim(),
    description: f.description,
    baseUrl: f.baseUrl.trim(),
    authType: f.authType,
    authConfig: webtaskAuthConfig(f),
    agentUuid: f.agentUuid,
    autoCheckEnabled: f.autoCheckEnabled,
    autoCheckSeconds: Math.max(0, Math.trunc(f.autoCheckSeconds) || 0),
    alertEmails: f.alertEmails,
    alertPhones: f.alertPhones,
    notifyOnFailure: f.notifyOnFailure,
    ...(isUpdate ? { enabled: f.enabled } : {}),
  };
}

export const webtasksApi = {
  list: () => get<WebtaskConnection[] | null>('/connections/webtask'),
  get: (id: number) => get<WebtaskConnection>(`/connections/webtask/${id}`),
  create: (b: Record<string, unknown>) => post<WebtaskConnection>('/connections/webtask', b),
  update: (id: number, b: Record<string, unknown>) => put<WebtaskConnection>(`/connections/webtask/${id}`, b),
  remove: (id: number) => del<void>(`/connections/webtask/${id}`),
  // The stored probe takes the editor's base address and agent; the stored
  // secrets are used.
  test: (id: number, b: { baseUrl?: string; agentUuid?: string } = {}) => post<TestResult>(`/connections/webtask/${id}/test`, b),
  testDraft: (b: Record<string, unknown>) => post<TestResult>('/connections/webtask/test', b),
  duplicate: (id: number) => post<WebtaskConnection>(`/connections/webtask/${id}/duplicate`, {}),
};

// ---- shared ----

// The agents a connection can run through (GET /agents, any signed-in user).
export interface AgentChoice {
  uuid: string;
  name: string;
  online?: boolean;
}

export const agentChoices = () => get<AgentChoice[] | null>('/agents');

// The `connection_health` event: `kind` and `id` name the connection.
export interface ConnectionHealth {
  id: number;
  kind: ConnectionKind;
  lastStatus: string;
  lastError: string | null;
  lastCheckedAt: string;
}

export function healthEvent(data: unknown): ConnectionHealth | null {
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  if (typeof d.id !== 'number' || (d.kind !== 'database' && d.kind !== 'shell' && d.kind !== 'webtask')) return null;
  return {
    id: d.id, kind: d.kind, lastStatus: String(d.lastStatus ?? ''),
    lastError: typeof d.lastError === 'string' ? d.lastError : null, lastCheckedAt: String(d.lastCheckedAt ?? ''),
  };
}
