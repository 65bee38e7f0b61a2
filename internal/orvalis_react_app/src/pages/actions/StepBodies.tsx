import { Alert, Box, MenuItem, Stack, TextField } from '@mui/material';
import { shellActionsApi, sqlActionsApi, type ActionKind } from '../../api/actions';
import { errorText } from '../../api/client';
import { CodeEditor } from '../../components/CodeEditor';
import { ExpectationEditor, OnFailureField } from './parts';
import { MAX_CAPTURE_BYTES, WEB_METHODS, type ShellStepForm, type SqlStepForm, type WebtaskStepForm } from './steps';
import { useDebouncedCheck, type Check } from './validation';

// What the step bodies get besides their step.
export interface StepContext {
  dialect: string;
  variables: Record<string, unknown> | null;
}

export interface StepBodyProps<S> {
  step: S;
  onChange: (patch: Partial<S>) => void;
  context: StepContext;
}

const grid = { display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: 'repeat(auto-fit, minmax(180px, 1fr))' } };

function Verdict({ check, what }: { check: Check | null; what: string }) {
  if (!check) return null;
  return (
    <Alert severity={check.ok ? 'success' : 'error'} data-testid="step-check" sx={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
      {check.ok ? `${what}: no problems found.` : check.message}
    </Alert>
  );
}

// What every kind of step has besides its own fields.
type CommonFields = Pick<SqlStepForm, 'timeout' | 'onFailure' | 'expectation' | 'captures'>;
interface CommonProps {
  step: CommonFields;
  onChange: (patch: Partial<CommonFields>) => void;
}

function LimitFields({ step, onChange }: CommonProps) {
  return (
    <>
      <TextField label="Time limit (seconds)" value={step.timeout} onChange={(e) => onChange({ timeout: e.target.value })}
        helperText="Empty: the server's default" inputMode="numeric" />
      <OnFailureField value={step.onFailure} onChange={(onFailure) => onChange({ onFailure })} />
    </>
  );
}

const CAPTURE_HINTS: Record<ActionKind, string> = {
  database: '{ "total": { "source": "column", "name": "total", "row": "last" } }',
  shell: '{ "version": { "source": "regex", "pattern": "v(\\\\d+)", "group": 1 } }',
  webtask: '{ "token": { "source": "jsonpath", "path": "$.token" } }',
};

function RuleFields({ family, step, onChange }: CommonProps & { family: ActionKind }) {
  return (
    <>
      <ExpectationEditor family={family} value={step.expectation} onChange={(expectation) => onChange({ expectation })} />
      <CodeEditor label="Captures (JSON)" language="json" value={step.captures} onChange={(captures) => onChange({ captures })}
        placeholder={CAPTURE_HINTS[family]} />
    </>
  );
}

async function checkSql(input: { dialect: string; sqlText: string; variables: Record<string, unknown> }): Promise<Check> {
  try {
    const r = await sqlActionsApi.validateStep(input);
    return { ok: r.ok, message: r.issues?.[0]?.message ?? '' };
  } catch (e) {
    return { ok: false, message: errorText(e, 'The check failed.') };
  }
}

async function checkShell(input: { shellPath: string; scriptText: string }): Promise<Check> {
  try {
    const r = await shellActionsApi.validate(input);
    return { ok: r.ok, message: r.message };
  } catch (e) {
    return { ok: false, message: errorText(e, 'The check failed.') };
  }
}

export function SqlStepBody({ step, onChange, context }: StepBodyProps<SqlStepForm>) {
  // Unreadable test variables leave the check to the dry run.
  const input = step.sqlText.trim() && context.variables
    ? { dialect: context.dialect, sqlText: step.sqlText, variables: context.variables } : null;
  const check = useDebouncedCheck(input, JSON.stringify(input), checkSql);
  return (
    <Stack spacing={2}>
      <TextField label="Step name" value={step.name} onChange={(e) => onChange({ name: e.target.value })} />
      <CodeEditor label="SQL" language="sql" value={step.sqlText} onChange={(sqlText) => onChange({ sqlText })} minHeight={120}
        placeholder="SELECT count(*) AS total FROM orders WHERE day = {{ day }}" helperText="Variables: {{ name }}" />
      <Verdict check={check} what="SQL" />
      <Box sx={grid}>
        <LimitFields step={step} onChange={onChange} />
      </Box>
      <RuleFields family="database" step={step} onChange={onChange} />
    </Stack>
  );
}

export function ShellStepBody({ step, onChange }: StepBodyProps<ShellStepForm>) {
  const script = step.runMode === 'script';
  const code = script ? step.scriptText : step.command;
  const input = code.trim() ? { shellPath: step.shellPath, scriptText: code } : null;
  const check = useDebouncedCheck(input, JSON.stringify(input), checkShell);
  return (
    <Stack spacing={2}>
      <Box sx={grid}>
        <TextField label="Step name" value={step.name} onChange={(e) => onChange({ name: e.target.value })} />
        <TextField select label="Runs" value={step.runMode} onChange={(e) => onChange({ runMode: e.target.value as 'command' | 'script' })}>
          <MenuItem value="command">A command</MenuItem>
          <MenuItem value="script">A script</MenuItem>
        </TextField>
        <TextField label="Shell" value={step.shellPath} onChange={(e) => onChange({ shellPath: e.target.value })}
          helperText="Empty: /bin/sh" />
      </Box>
      {script
        ? <CodeEditor label="Script" language="shell" value={step.scriptText} onChange={(scriptText) => onChange({ scriptText })} minHeight={140} />
        : <CodeEditor label="Command" language="shell" value={step.command} onChange={(command) => onChange({ command })} minHeight={48} />}
      <Verdict check={check} what="Syntax" />
      <Box sx={grid}>
        <TextField label="Working folder" value={step.workingDir} onChange={(e) => onChange({ workingDir: e.target.value })} />
        <TextField label="Capture size (bytes)" value={step.captureBytes} onChange={(e) => onChange({ captureBytes: e.target.value })}
          helperText={`1 to ${MAX_CAPTURE_BYTES}, for each of stdout and stderr`} inputMode="numeric" />
        <TextField select label="Longer output keeps" value={step.truncation}
          onChange={(e) => onChange({ truncation: e.target.value as 'head' | 'tail' })}>
          <MenuItem value="head">The beginning</MenuItem>
          <MenuItem value="tail">The end</MenuItem>
        </TextField>
        <LimitFields step={step} onChange={onChange} />
      </Box>
      <CodeEditor label="Environment (JSON object of texts)" language="json" value={step.env} onChange={(env) => onChange({ env })}
        placeholder='{ "LANG": "C.UTF-8" }' minHeight={48} />
      <RuleFields family="shell" step={step} onChange={onChange} />
    </Stack>
  );
}

export function WebtaskStepBody({ step, onChange }: StepBodyProps<WebtaskStepForm>) {
  return (
    <Stack spacing={2}>
      <TextField label="Step name" value={step.name} onChange={(e) => onChange({ name: e.target.value })} />
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '140px 1fr' } }}>
        <TextField select label="Method" value={step.method} onChange={(e) => onChange({ method: e.target.value })}>
          {WEB_METHODS.map((m) => <MenuItem key={m} value={m}>{m}</MenuItem>)}
        </TextField>
        <TextField label="URL" value={step.url} onChange={(e) => onChange({ url: e.target.value })}
          placeholder="/api/items/{{ id }}" helperText="Absolute, or a path joined to the connection's base address" />
      </Box>
      <CodeEditor label="Headers (JSON)" language="json" value={step.headers} onChange={(headers) => onChange({ headers })}
        placeholder='{ "Accept": "application/json" }' minHeight={48} />
      <CodeEditor label="Body" language="text" value={step.body} onChange={(body) => onChange({ body })} minHeight={72} />
      <Box sx={grid}>
        <LimitFields step={step} onChange={onChange} />
      </Box>
      <RuleFields family="webtask" step={step} onChange={onChange} />
    </Stack>
  );
}
