import type { ActionKind, Rule, ShellStep, SqlStep, WebtaskStep } from '../../api/actions';

// The editors' forms and the payloads built from them. Every field is held
// as the text the user typed; the builders turn it into the body each
// resource reads, or name the first problem.

export const SQL_DIALECTS = ['generic', 'postgres', 'mysql', 'sqlite', 'tsql'] as const;
export const WEB_METHODS = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH'] as const;
export const MAX_CAPTURE_BYTES = 1_048_576;
export type OnFailure = 'exit' | 'continue';

// ---- expectations ----

// Which fields a kind of expectation reads.
type Field = 'value' | 'op' | 'column' | 'expected' | 'group' | 'path' | 'assert';

interface KindSpec {
  kind: string;
  label: string;
  fields: Field[];
}

// '' sends no expectation at all (SQL: the statement must succeed; shell:
// judged by the exit code; web: any answer). "custom" keeps a rule the
// editor has no form for, as JSON.
const NO_RULE: KindSpec = { kind: '', label: 'No expectation', fields: [] };
const CUSTOM: KindSpec = { kind: 'custom', label: 'Custom rule (JSON)', fields: [] };

export const EXPECTATION_KINDS: Record<ActionKind, KindSpec[]> = {
  database: [
    NO_RULE,
    { kind: 'none', label: 'None (always passes)', fields: [] },
    { kind: 'noError', label: 'Success (No Error)', fields: [] },
    { kind: 'rowExists', label: 'At least one row returned', fields: [] },
    { kind: 'noRowsReturned', label: 'No rows returned', fields: [] },
    { kind: 'fieldEqualsFirst', label: 'Field equals, first row', fields: ['column', 'expected'] },
    { kind: 'fieldEqualsLast', label: 'Field equals, last row', fields: ['column', 'expected'] },
    { kind: 'rowsAffected', label: 'Rows affected', fields: ['op', 'value'] },
    { kind: 'assert', label: 'Assert expression', fields: ['assert'] },
    CUSTOM,
  ],
  shell: [
    NO_RULE,
    { kind: 'none', label: 'None (always passes)', fields: [] },
    { kind: 'noError', label: 'Exit code 0', fields: [] },
    { kind: 'exitCodeEquals', label: 'Exit code equals', fields: ['value'] },
    { kind: 'contains', label: 'Output contains', fields: ['value'] },
    { kind: 'notContains', label: 'Output does not contain', fields: ['value'] },
    { kind: 'firstLineEquals', label: 'First line equals', fields: ['value'] },
    { kind: 'lastLineEquals', label: 'Last line equals', fields: ['value'] },
    { kind: 'regexMatch', label: 'Output matches regex', fields: ['value', 'group', 'expected'] },
    CUSTOM,
  ],
  webtask: [
    NO_RULE,
    { kind: 'none', label: 'None (always passes)', fields: [] },
    { kind: 'statusCode', label: 'Status code', fields: ['op', 'value'] },
    { kind: 'bodyContains', label: 'Body contains', fields: ['value'] },
    { kind: 'bodyRegex', label: 'Body matches regex', fields: ['value', 'group', 'expected'] },
    { kind: 'jsonPath', label: 'JSONPath value equals', fields: ['path', 'value'] },
    { kind: 'latency', label: 'Latency at most (ms)', fields: ['value'] },
    CUSTOM,
  ],
};

export const ROWS_AFFECTED_OPS = ['>=', '==', '<='];
export const STATUS_OPS = ['==', '!=', '<', '<=', '>', '>='];

export interface ExpectationForm {
  kind: string;
  value: string;
  op: string;
  column: string;
  expected: string;
  group: string;
  path: string;
  assert: string;
  custom: string;
}

export const emptyExpectation = (): ExpectationForm =>
  ({ kind: '', value: '', op: '', column: '', expected: '', group: '', path: '', assert: '', custom: '' });

// What a newly chosen kind starts with.
export function expectationOfKind(kind: string): ExpectationForm {
  const e = { ...emptyExpectation(), kind };
  if (kind === 'statusCode') return { ...e, op: '==', value: '200' };
  if (kind === 'latency') return { ...e, value: '1000' };
  if (kind === 'bodyRegex' || kind === 'regexMatch') return { ...e, group: '0' };
  if (kind === 'rowsAffected') return { ...e, op: '>=', value: '1' };
  return e;
}

export const kindSpec = (family: ActionKind, kind: string): KindSpec | undefined =>
  EXPECTATION_KINDS[family].find((k) => k.kind === kind);

const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

// A stored rule back into the form. A rule the form cannot hold exactly
// (another kind, other keys) stays as JSON, so saving keeps it.
export function expectationFrom(family: ActionKind, rule: Rule | null | undefined): ExpectationForm {
  if (!rule || Object.keys(rule).length === 0) return emptyExpectation();
  const isAssert = family === 'database' && rule.kind === undefined && typeof rule.assert === 'string';
  const spec = isAssert ? kindSpec(family, 'assert') : typeof rule.kind === 'string' ? kindSpec(family, rule.kind) : undefined;
  const allowed = new Set<string>(spec && !isAssert ? ['kind', ...spec.fields] : spec ? ['assert'] : []);
  const fits = spec && spec.kind !== '' && spec.kind !== 'custom' &&
    Object.entries(rule).every(([k, v]) => allowed.has(k) && (k === 'kind' || typeof v === 'string' || (k === 'group' && typeof v === 'number')));
  if (!fits) return { ...emptyExpectation(), kind: 'custom', custom: JSON.stringify(rule, null, 2) };
  const f = { ...emptyExpectation(), kind: spec!.kind };
  for (const field of spec!.fields) f[field] = text(rule[field]);
  return f;
}

export function expectationToSend(family: ActionKind, f: ExpectationForm): { rule: Rule | null; error?: string } {
  if (f.kind === '') return { rule: null };
  if (f.kind === 'custom') {
    const parsed = parseObject(f.custom, 'The custom rule');
    return parsed.error ? { rule: null, error: parsed.error } : { rule: parsed.value };
  }
  const spec = kindSpec(family, f.kind);
  if (!spec) return { rule: null, error: `Unknown expectation ${f.kind}` };
  if (spec.kind === 'assert') {
    if (!f.assert.trim()) return { rule: null, error: 'The assert expression is empty' };
    return { rule: { assert: f.assert } };
  }
  if (spec.fields.includes('column') && !f.column) return { rule: null, error: 'The expectation needs a column name' };
  const rule: Rule = { kind: spec.kind };
  // In the regex kinds an empty group means group 0 and an empty expected
  // text accepts any match, so both are left out rather than sent empty.
  const regex = spec.kind === 'regexMatch' || spec.kind === 'bodyRegex';
  for (const field of spec.fields) {
    if (regex && (field === 'group' || field === 'expected') && f[field] === '') continue;
    rule[field] = f[field];
  }
  return { rule };
}

// ---- shared field rules ----

// A JSON object typed by the user; empty text is no object.
export function parseObject(textValue: string, what: string): { value: Rule | null; error?: string } {
  if (!textValue.trim()) return { value: null };
  let v: unknown;
  try {
    v = JSON.parse(textValue);
  } catch {
    return { value: null, error: `${what} is not valid JSON` };
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { value: null, error: `${what} must be a JSON object` };
  return { value: v as Rule };
}

function textObject(textValue: string, what: string): { value: Record<string, string> | null; error?: string } {
  const r = parseObject(textValue, what);
  if (r.error || !r.value) return { value: null, error: r.error };
  for (const [k, v] of Object.entries(r.value)) {
    if (typeof v !== 'string') return { value: null, error: `${what}: the value of ${k} must be a text` };
  }
  return { value: r.value as Record<string, string> };
}

// Seconds; empty means the engine's default.
function timeout(textValue: string): { value: number | null; error?: string } {
  const t = textValue.trim();
  if (!t) return { value: null };
  if (!/^\d+$/.test(t)) return { value: null, error: 'The time limit must be a whole number of seconds' };
  return { value: Number(t) };
}

const pretty = (v: unknown) => (v && typeof v === 'object' && Object.keys(v).length > 0 ? JSON.stringify(v, null, 2) : '');
let keys = 0;
const newKey = () => `step-${++keys}`;

// ---- SQL ----

export interface SqlStepForm {
  key: string;
  name: string;
  sqlText: string;
  timeout: string;
  expectation: ExpectationForm;
  captures: string;
  onFailure: OnFailure;
}

export const newSqlStep = (n: number): SqlStepForm => ({
  key: newKey(), name: `Step ${n}`, sqlText: '', timeout: '', expectation: emptyExpectation(), captures: '', onFailure: 'exit',
});

export const sqlStepFrom = (s: SqlStep): SqlStepForm => ({
  key: newKey(), name: s.name, sqlText: s.sqlText, timeout: s.timeoutSeconds ? String(s.timeoutSeconds) : '',
  expectation: expectationFrom('database', s.expectation), captures: pretty(s.outputCapture),
  onFailure: s.onFailure === 'continue' ? 'continue' : 'exit',
});

export interface Built<T> {
  value?: T;
  error?: string;
}

function common(i: number, f: { timeout: string; expectation: ExpectationForm; captures: string }, family: ActionKind) {
  const at = `Step ${i + 1}`;
  const t = timeout(f.timeout);
  if (t.error) return { error: `${at}: ${t.error}` };
  const e = expectationToSend(family, f.expectation);
  if (e.error) return { error: `${at}: ${e.error}` };
  const c = parseObject(f.captures, 'Captures');
  if (c.error) return { error: `${at}: ${c.error}` };
  return { timeoutSeconds: t.value, expectation: e.rule, capture: c.value };
}

// SQL steps carry their 0-based position as "order".
export function sqlSteps(forms: SqlStepForm[]): Built<SqlStep[]> {
  const steps: SqlStep[] = [];
  for (const [i, f] of forms.entries()) {
    const c = common(i, f, 'database');
    if (c.error) return { error: c.error };
    steps.push({ order: i, name: f.name, sqlText: f.sqlText, timeoutSeconds: c.timeoutSeconds!, expectation: c.expectation!,
      outputCapture: c.capture!, onFailure: f.onFailure });
  }
  return { value: steps };
}

// ---- shell ----

export interface ShellStepForm {
  key: string;
  name: string;
  runMode: 'command' | 'script';
  command: string;
  scriptText: string;
  shellPath: string;
  workingDir: string;
  timeout: string;
  env: string;
  captureBytes: string;
  truncation: 'head' | 'tail';
  expectation: ExpectationForm;
  captures: string;
  onFailure: OnFailure;
}

export const newShellStep = (n: number): ShellStepForm => ({
  key: newKey(), name: `Step ${n}`, runMode: 'command', command: '', scriptText: '', shellPath: '/bin/sh', workingDir: '',
  timeout: '', env: '', captureBytes: '65536', truncation: 'tail', expectation: emptyExpectation(), captures: '', onFailure: 'exit',
});

export const shellStepFrom = (s: ShellStep): ShellStepForm => ({
  key: newKey(), name: s.name, runMode: s.runMode === 'script' ? 'script' : 'command', command: s.command ?? '',
  scriptText: s.scriptText ?? '', shellPath: s.shellPath, workingDir: s.workingDir ?? '',
  timeout: s.timeoutSeconds ? String(s.timeoutSeconds) : '', env: pretty(s.env), captureBytes: String(s.outputCaptureMaxBytes),
  truncation: s.outputTruncation === 'head' ? 'head' : 'tail', expectation: expectationFrom('shell', s.expectation),
  captures: pretty(s.outputCapture), onFailure: s.onFailure === 'continue' ? 'continue' : 'exit',
});

// A command step carries no script and a script step no command (the
// store refuses both); the capture size must lie in 1..1048576.
export function shellSteps(forms: ShellStepForm[]): Built<ShellStep[]> {
  const steps: ShellStep[] = [];
  for (const [i, f] of forms.entries()) {
    const at = `Step ${i + 1}`;
    const c = common(i, f, 'shell');
    if (c.error) return { error: c.error };
    const env = textObject(f.env, 'The environment');
    if (env.error) return { error: `${at}: ${env.error}` };
    const bytes = Number(f.captureBytes.trim());
    if (!/^\d+$/.test(f.captureBytes.trim()) || bytes < 1 || bytes > MAX_CAPTURE_BYTES) {
      return { error: `${at}: The capture size must be a whole number from 1 to ${MAX_CAPTURE_BYTES}` };
    }
    const script = f.runMode === 'script';
    if (script ? !f.scriptText.trim() : !f.command.trim()) return { error: `${at}: The ${script ? 'script' : 'command'} is empty` };
    steps.push({
      order: i, name: f.name, runMode: f.runMode, command: script ? null : f.command, scriptText: script ? f.scriptText : null,
      shellPath: f.shellPath.trim(), workingDir: f.workingDir.trim() || null, timeoutSeconds: c.timeoutSeconds!, env: env.value,
      outputCaptureMaxBytes: bytes, outputTruncation: f.truncation, expectation: c.expectation!, outputCapture: c.capture!,
      onFailure: f.onFailure,
    });
  }
  return { value: steps };
}

// ---- web task ----

export interface WebtaskStepForm {
  key: string;
  name: string;
  method: string;
  url: string;
  headers: string;
  body: string;
  timeout: string;
  expectation: ExpectationForm;
  captures: string;
  onFailure: OnFailure;
}

export const newWebtaskStep = (n: number): WebtaskStepForm => ({
  key: newKey(), name: `Step ${n}`, method: 'GET', url: '', headers: '', body: '', timeout: '',
  expectation: expectationOfKind('statusCode'), captures: '', onFailure: 'exit',
});

export const webtaskStepFrom = (s: WebtaskStep): WebtaskStepForm => ({
  key: newKey(), name: s.name, method: s.method, url: s.url, headers: pretty(s.headers), body: s.body ?? '',
  timeout: s.timeoutSeconds ? String(s.timeoutSeconds) : '', expectation: expectationFrom('webtask', s.expectation),
  captures: pretty(s.responseCapture), onFailure: s.onFailure === 'continue' ? 'continue' : 'exit',
});

export type WebtaskStepPayload = Omit<WebtaskStep, 'order' | 'id'> & { stepOrder: number };

// Web-task steps count "stepOrder" from 1.
export function webtaskSteps(forms: WebtaskStepForm[]): Built<WebtaskStepPayload[]> {
  const steps: WebtaskStepPayload[] = [];
  for (const [i, f] of forms.entries()) {
    const at = `Step ${i + 1}`;
    const c = common(i, f, 'webtask');
    if (c.error) return { error: c.error };
    const headers = textObject(f.headers, 'The headers');
    if (headers.error) return { error: `${at}: ${headers.error}` };
    if (!f.url.trim()) return { error: `${at}: The URL is empty` };
    steps.push({
      stepOrder: i + 1, name: f.name, method: f.method, url: f.url.trim(), headers: headers.value, body: f.body === '' ? null : f.body,
      timeoutSeconds: c.timeoutSeconds!, expectation: c.expectation!, responseCapture: c.capture!, onFailure: f.onFailure,
    });
  }
  return { value: steps };
}

// ---- actions ----

export interface ActionForm {
  name: string;
  description: string;
  notes: string;
  dialect: string;
  enabled: boolean;
}

export const emptyActionForm = (): ActionForm => ({ name: '', description: '', notes: '', dialect: 'generic', enabled: true });

// The body of a save, by kind: SQL and shell keep their switch through a
// replace; a web-task replace never changes it, and sends empty texts
// where SQL and shell send null.
export function actionPayload(kind: ActionKind, f: ActionForm, steps: unknown[]): Built<Rule> {
  if (!f.name.trim()) return { error: 'Name is required' };
  const opt = (v: string) => (v.trim() ? v : null);
  if (kind === 'database') {
    if (!f.dialect) return { error: 'Choose a dialect' };
    return { value: { name: f.name, dialect: f.dialect, description: opt(f.description), notes: opt(f.notes), enabled: f.enabled, steps } };
  }
  if (kind === 'shell') return { value: { name: f.name, description: opt(f.description), notes: opt(f.notes), enabled: f.enabled, steps } };
  return { value: { name: f.name, description: f.description, notes: f.notes, steps } };
}

// Test variables of a check or dry run.
export function testVariables(textValue: string): Built<Rule> {
  const r = parseObject(textValue, 'The test variables');
  return r.error ? { error: r.error } : { value: r.value ?? {} };
}
