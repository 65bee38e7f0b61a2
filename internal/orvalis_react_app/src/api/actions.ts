import { del, get, patch, post, put } from './client';

// The three kinds of action. Their resources differ in shape: SQL steps
// count "order" from 0, web-task steps send "stepOrder" from 1, web-task
// lists carry no "enabled", and each kind has its own check and dry run.

export type ActionKind = 'database' | 'shell' | 'webtask';
export const ACTION_KINDS: ActionKind[] = ['database', 'shell', 'webtask'];

export type Rule = Record<string, unknown>;

export interface SqlStep {
  id?: number;
  order: number;
  name: string;
  sqlText: string;
  timeoutSeconds?: number | null;
  expectation: Rule | null;
  outputCapture: Rule | null;
  onFailure: string | null;
}

export interface SqlAction {
  id: number;
  name: string;
  dialect: string;
  description: string | null;
  notes?: string | null;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  steps: SqlStep[] | null;
}

export interface ShellStep {
  id?: number;
  order: number;
  name: string;
  runMode: string;
  command: string | null;
  scriptText: string | null;
  shellPath: string;
  workingDir: string | null;
  timeoutSeconds: number | null;
  env: Record<string, string> | null;
  outputCaptureMaxBytes: number;
  outputTruncation: string;
  expectation: Rule | null;
  outputCapture: Rule | null;
  onFailure: string | null;
}

export interface ShellAction {
  id: number;
  name: string;
  description: string | null;
  notes: string | null;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  steps: ShellStep[] | null;
}

export interface WebtaskStep {
  id?: number;
  order: number;
  name: string;
  method: string;
  url: string;
  headers: Record<string, unknown> | null;
  body: string | null;
  timeoutSeconds: number | null;
  expectation: Rule | null;
  responseCapture: Rule | null;
  onFailure: string | null;
}

export interface WebtaskAction {
  id: number;
  name: string;
  description: string | null;
  notes: string | null;
  actionType?: string;
  // Only the records of create and replace carry it.
  enabled?: boolean;
  createdAt: string;
  updatedAt: string;
  steps: WebtaskStep[] | null;
}

// One step's record of a dry run, as the engine writes it.
export interface StepResult {
  order: number;
  name: string;
  status: string;
  expectationOk?: boolean;
  expectationMsg?: string;
  executionError?: string;
  capturedVars?: Record<string, unknown>;
  // SQL
  executedCode?: string;
  executedArgs?: unknown[];
  rowsCount?: number;
  rowsAffected?: number;
  resultLines?: Record<string, unknown>[];
  // shell
  exitCode?: number;
  stdout?: string;
  stderr?: string;
  stdoutTruncated?: boolean;
  stderrTruncated?: boolean;
  // web task
  requestMethod?: string;
  requestUrl?: string;
  requestHeaders?: Record<string, unknown>;
  requestBody?: string;
  responseStatus?: number;
  responseHeaders?: Record<string, unknown>;
  responseBody?: string;
  latencyMs?: number;
}

export interface SqlCheck {
  ok: boolean;
  issues: { code: string; message: string }[];
}

export interface ShellCheck {
  ok: boolean;
  message: string;
}

export const sqlActionsApi = {
  list: () => get<SqlAction[] | null>('/actions'),
  get: (id: number) => get<SqlAction>(`/actions/${id}`),
  create: (b: Rule) => post<{ id: number }>('/actions', b),
  update: (id: number, b: Rule) => put<void>(`/actions/${id}`, b),
  setEnabled: (id: number, enabled: boolean) => patch<void>(`/actions/${id}`, { enabled }),
  remove: (id: number) => del<void>(`/actions/${id}`),
  validateStep: (b: { dialect: string; sqlText: string; variables: Record<string, unknown> }) =>
    post<SqlCheck>('/actions/validate-step', b),
  test: (b: Rule) => post<StepResult[] | null>('/actions/test', b),
};

export const shellActionsApi = {
  list: () => get<ShellAction[] | null>('/shell/actions'),
  get: (id: number) => get<ShellAction>(`/shell/actions/${id}`),
  create: (b: Rule) => post<{ id: number }>('/shell/actions', b),
  update: (id: number, b: Rule) => put<void>(`/shell/actions/${id}`, b),
  setEnabled: (id: number, enabled: boolean) => patch<void>(`/shell/actions/${id}`, { enabled }),
  remove: (id: number) => del<void>(`/shell/actions/${id}`),
  validate: (b: { shellPath: string; scriptText: string }) => post<ShellCheck>('/shell/actions/validate', b),
  test: (b: Rule) => post<StepResult[] | null>('/shell/actions/test', b),
};

export const webtaskActionsApi = {
  list: () => get<WebtaskAction[] | null>('/actions/webtask'),
  get: (id: number) => get<WebtaskAction>(`/actions/webtask/${id}`),
  create: (b: Rule) => post<WebtaskAction>('/actions/webtask', b),
  update: (id: number, b: Rule) => put<WebtaskAction>(`/actions/webtask/${id}`, b),
  setEnabled: (id: number, enabled: boolean) => patch<void>(`/actions/webtask/${id}`, { enabled }),
  remove: (id: number) => del<void>(`/actions/webtask/${id}`),
  test: (b: Rule) => post<StepResult[] | null>('/actions/webtask/test', b),
};

