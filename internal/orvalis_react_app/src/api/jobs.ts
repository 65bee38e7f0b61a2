import { del, get, post, put } from './client';
import type { ScheduleDocument } from '../lib/schedule';
import type { ConnectionKind } from './connections';

// Jobs. The request body is snake_case; the answers are camelCase except
// the alert and notify keys.

export interface JobVariable {
  name: string;
  value: string | null;
}

export interface Job {
  id: number;
  name: string;
  description: string | null;
  notes: string | null;
  connectionId: number | null;
  actionId: number;
  targetKind: string;
  shellConnectionId: number | null;
  webtaskConnectionId: number | null;
  schedule: unknown;
  enabled: boolean | null;
  variables?: JobVariable[];
  nextRunAt: string | null;
  lastRunAt: string | null;
  createdAt: string;
  updatedAt: string;
  alert_emails: string | null;
  alert_phones: string | null;
  notify_on_success: boolean | null;
  notify_on_error: boolean | null;
  notify_include_output: boolean | null;
}

export interface JobRunItem {
  runId: string;
  status: string;
  queuedAt: string;
  startedAt: string | null;
  finishedAt: string | null;
  message: string | null;
  triggeredBy: number | null;
}

export interface JobForm {
  name: string;
  description: string;
  notes: string;
  targetKind: ConnectionKind;
  actionId: number;
  connectionId: number;
  enabled: boolean;
  variables: { name: string; value: string }[];
  alertEmails: string;
  alertPhones: string;
  notifyOnSuccess: boolean;
  notifyOnError: boolean;
  notifyIncludeOutput: boolean;
}

export function jobFormFrom(j: Job | null): JobForm {
  const kind = (['database', 'shell', 'webtask'] as const).find((k) => k === j?.targetKind) ?? 'database';
  const conn = kind === 'shell' ? j?.shellConnectionId : kind === 'webtask' ? j?.webtaskConnectionId : j?.connectionId;
  return {
    name: j?.name ?? '',
    description: j?.description ?? '',
    notes: j?.notes ?? '',
    targetKind: kind,
    actionId: j?.actionId ?? 0,
    connectionId: conn ?? 0,
    enabled: j?.enabled ?? true,
    variables: (j?.variables ?? []).map((v) => ({ name: v.name, value: v.value ?? '' })),
    alertEmails: j?.alert_emails ?? '',
    alertPhones: j?.alert_phones ?? '',
    notifyOnSuccess: j?.notify_on_success ?? false,
    notifyOnError: j?.notify_on_error ?? false,
    notifyIncludeOutput: j?.notify_include_output ?? false,
  };
}

const CONNECTION_KEY: Record<ConnectionKind, string> = {
  database: 'connection_id', shell: 'shell_connection_id', webtask: 'webtask_connection_id',
};

// The first problem the editor refuses before sending, or ''.
export function jobProblem(f: JobForm): string {
  if (!f.name.trim()) return 'Enter a name.';
  if (!f.actionId) return 'Choose an action.';
  if (!f.connectionId) return 'Choose a connection.';
  const seen = new Set<string>();
  for (const v of f.variables) {
    const name = v.name.trim();
    if (!name) continue;
    if (seen.has(name)) return `The variable ${name} is defined twice.`;
    seen.add(name);
  }
  return '';
}

// The body of create and update: only the target kind's connection key is
// sent; variables with blank names are left out.
export function jobPayload(f: JobForm, schedule: ScheduleDocument): Record<string, unknown> {
  return {
    name: f.name.trim(),
    description: f.description,
    notes: f.notes,
    target_kind: f.targetKind,
    action_id: f.actionId,
    [CONNECTION_KEY[f.targetKind]]: f.connectionId,
    schedule,
    enabled: f.enabled,
    variables: f.variables.filter((v) => v.name.trim()).map((v) => ({ name: v.name.trim(), value: v.value })),
    alert_emails: f.alertEmails,
    alert_phones: f.alertPhones,
    notify_on_success: f.notifyOnSuccess,
    notify_on_error: f.notifyOnError,
    notify_include_output: f.notifyIncludeOutput,
  };
}

export const jobsApi = {
  list: () => get<Job[] | null>('/jobs'),
  get: (id: number) => get<Job>(`/jobs/${id}`),
  create: (b: Record<string, unknown>) => post<{ id: number }>('/jobs', b),
  update: (id: number, b: Record<string, unknown>) => put<void>(`/jobs/${id}`, b),
  remove: (id: number) => del<void>(`/jobs/${id}`),
  enable: (id: number) => post<void>(`/jobs/${id}/enable`),
  disable: (id: number) => post<void>(`/jobs/${id}/disable`),
  runNow: (id: number) => post<{ status: string; runId: string }>(`/jobs/${id}/runNow`),
  runs: (id: number, q: { limit?: number; offset?: number; status?: string }) =>
    get<{ items: JobRunItem[] | null; total: number }>(`/jobs/${id}/runs`, q),
};

// Actions and connections a job of each kind can use (their id and name).
export interface Choice {
  id: number;
  name: string;
}

const ACTION_LISTS: Record<ConnectionKind, string> = { database: '/actions', shell: '/shell/actions', webtask: '/actions/webtask' };
const CONNECTION_LISTS: Record<ConnectionKind, string> = {
  database: '/connections', shell: '/shell/connections', webtask: '/connections/webtask',
};

export const jobTargets = {
  actions: (kind: ConnectionKind) => get<Choice[] | null>(ACTION_LISTS[kind]),
  connections: (kind: ConnectionKind) => get<Choice[] | null>(CONNECTION_LISTS[kind]),
};
