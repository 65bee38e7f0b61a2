import { get, post, type Query } from './client';

// Runs: the list with its filters, the detail, live progress, cancel and
// rerun. Runs are addressed by their run identifier.

export interface RunItem {
  runId: string;
  jobId: number;
  jobName: string | null;
  status: string;
  queuedAt: string;
  startedAt: string | null;
  finishedAt: string | null;
  durationMs?: number | null;
  triggeredBy: number | null;
  triggerSource: string | null;
  message: string | null;
  rowsAffected: number | null;
}

export interface RunObject extends RunItem {
  summary: Record<string, unknown> | null;
  actionName?: string;
  connectionName?: string;
}

export interface RunStep {
  id: number;
  stepOrder: number;
  stepName: string;
  status: string;
  startedAt: string | null;
  finishedAt: string | null;
  sqlText: string | null;
  timeoutSeconds: number | null;
  rowsCount: number | null;
  rowsAffected: number | null;
  expectation: Record<string, unknown> | null;
  expectOk: boolean | null;
  expectMessage: string | null;
  errorCode: string | null;
  errorMessage: string | null;
  details: Record<string, unknown> | null;
  commandText: string | null;
  scriptText: string | null;
  shellPath: string | null;
  workingDir: string | null;
  exitCode: number | null;
  stdoutText?: string | null;
  stderrText?: string | null;
  stdoutTruncated?: boolean;
  stderrTruncated?: boolean;
  stdoutBytes?: number | null;
  stderrBytes?: number | null;
  stdoutTotalBytes?: number | null;
  stderrTotalBytes?: number | null;
  requestUrl?: string | null;
  requestMethod?: string | null;
  requestHeaders?: Record<string, unknown> | null;
  requestBody?: string | null;
  responseStatus?: number | null;
  responseHeaders?: Record<string, unknown> | null;
  responseBody?: string | null;
  latencyMs?: number | null;
}

export interface RunEvent {
  createdAt: string;
  kind: string;
  message: string | null;
  stepId: number | null;
  data: Record<string, unknown> | null;
}

export interface RunDetail {
  run: RunObject;
  steps: RunStep[] | null;
  events: RunEvent[] | null;
}

export interface ProgressSnapshot {
  runId: string;
  jobId: number;
  status: string;
  currentStep?: number;
  currentStepName?: string;
  startedAt?: string;
  updatedAt: string;
  message?: string;
}

export interface ProgressEvent {
  ts: string;
  type: string;
  stepIndex?: number;
  stepName?: string;
  status?: string;
  message?: string;
  fields?: Record<string, unknown> | null;
}

export interface Progress {
  snapshot: ProgressSnapshot;
  events: ProgressEvent[] | null;
}

export interface RunFilters {
  job_id?: string;
  status?: string;
  since?: string;
  until?: string;
  started_from?: string;
  started_to?: string;
  q?: string;
}

export const RUN_STATUSES = ['queued', 'running', 'success', 'error', 'canceled'];
export const FINISHED = new Set(['success', 'error', 'canceled', 'warning']);

export const runsApi = {
  list: (filters: RunFilters, limit: number, offset: number) =>
    get<{ items: RunItem[] | null; total: number }>('/runs', { ...(filters as Query), limit, offset }),
  detail: (runId: string, q: { events_limit?: number; events_offset?: number } = {}) =>
    get<RunDetail>(`/runs/${encodeURIComponent(runId)}`, q),
  progress: (runId: string) => get<Progress>(`/runs/${encodeURIComponent(runId)}/progress`),
  cancel: (runId: string) => post<{ status: string; runId: string }>(`/runs/${encodeURIComponent(runId)}/cancel`),
  rerun: (runId: string) => post<{ status: string; runId: string }>(`/runs/${encodeURIComponent(runId)}/rerun`),
};

// ---- live events ----

// A `job_progress` or `job_finished` payload, read loosely.
export interface LiveRunEvent {
  name: 'job_progress' | 'job_finished';
  runId: string;
  jobId: number;
  type?: string;
  stepIndex?: number;
  stepName?: string;
  status?: string;
  message?: string;
  fields?: Record<string, unknown> | null;
}

export function liveRunEvent(name: 'job_progress' | 'job_finished', data: unknown): LiveRunEvent | null {
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  if (typeof d.runId !== 'string') return null;
  const opt = <T>(v: unknown, t: string) => (typeof v === t ? (v as T) : undefined);
  return {
    name, runId: d.runId, jobId: typeof d.jobId === 'number' ? d.jobId : 0,
    type: opt<string>(d.type, 'string'), stepIndex: opt<number>(d.stepIndex, 'number'), stepName: opt<string>(d.stepName, 'string'),
    status: opt<string>(d.status, 'string'), message: opt<string>(d.message, 'string'),
    fields: d.fields && typeof d.fields === 'object' ? (d.fields as Record<string, unknown>) : null,
  };
}

// A run list after a live event: a listed run takes its new status at
// once; `reload` asks for the page again (a run not on it yet, or a finish
// whose times only the server knows).
export function applyRunEvent(items: RunItem[], ev: LiveRunEvent): { items: RunItem[]; reload: boolean } {
  const i = items.findIndex((r) => r.runId === ev.runId);
  if (i < 0) return { items, reload: true };
  let status = items[i].status;
  if (ev.name === 'job_finished') status = ev.status ?? status;
  else if (ev.type === 'RunStarted' || ev.type === 'StepStarted' || ev.type === 'StepFinished') status = 'running';
  const next = [...items];
  next[i] = { ...items[i], status, ...(ev.name === 'job_finished' && ev.message !== undefined ? { message: ev.message } : {}) };
  return { items: next, reload: ev.name === 'job_finished' };
}

// The live progress of one run, as the panel shows it.
export interface ProgressState {
  snapshot: ProgressSnapshot | null;
  events: ProgressEvent[];
  finished: boolean;
}

export const emptyProgress: ProgressState = { snapshot: null, events: [], finished: false };

export function progressFrom(p: Progress): ProgressState {
  return { snapshot: p.snapshot, events: p.events ?? [], finished: FINISHED.has(p.snapshot.status) };
}

// Folds a live event into the panel's state; events of other runs change
// nothing.
export function applyProgressEvent(s: ProgressState, ev: LiveRunEvent, now: string): ProgressState {
  if (!s.snapshot || ev.runId !== s.snapshot.runId) return s;
  const snap = { ...s.snapshot, updatedAt: now };
  if (ev.name === 'job_finished') {
    snap.status = ev.status ?? snap.status;
    if (ev.message !== undefined) snap.message = ev.message;
    const event: ProgressEvent = { ts: now, type: 'RunFinished', status: ev.status, message: ev.message };
    return { snapshot: snap, events: [...s.events, event], finished: true };
  }
  if (ev.type === 'RunStarted') {
    snap.status = 'running';
    snap.startedAt ??= now;
  }
  if (ev.type === 'StepStarted') {
    snap.currentStep = ev.stepIndex;
    snap.currentStepName = ev.stepName;
  }
  const event: ProgressEvent = { ts: now, type: ev.type ?? 'info', stepIndex: ev.stepIndex, stepName: ev.stepName,
    status: ev.status, message: ev.message, fields: ev.fields };
  return { snapshot: snap, events: [...s.events, event], finished: s.finished };
}

// The panel closes this long after its run finished.
export const PROGRESS_CLOSE_MS = 15_000;
