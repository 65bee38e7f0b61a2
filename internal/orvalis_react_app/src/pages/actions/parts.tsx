import type { ReactNode } from 'react';
import { Alert, Box, Chip, MenuItem, Paper, Stack, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, TextField,
  Typography } from '@mui/material';
import type { ActionKind, StepResult } from '../../api/actions';
import { CodeEditor } from '../../components/CodeEditor';
import { EXPECTATION_KINDS, expectationOfKind, kindSpec, ROWS_AFFECTED_OPS, STATUS_OPS, type ExpectationForm,
  type OnFailure } from './steps';

const FIELD_LABELS: Record<string, string> = {
  column: 'Column', expected: 'Expected value', group: 'Group', path: 'JSONPath', assert: 'Expression',
};

function valueLabel(kind: string): string {
  switch (kind) {
    case 'exitCodeEquals': return 'Exit code';
    case 'regexMatch': case 'bodyRegex': return 'Pattern';
    case 'firstLineEquals': case 'lastLineEquals': return 'Expected line';
    case 'statusCode': return 'Status code';
    case 'latency': return 'Limit (ms)';
    case 'rowsAffected': return 'Rows';
    case 'jsonPath': return 'Expected value';
    default: return 'Text';
  }
}

// The success rule of one step, with the fields its kind reads.
export function ExpectationEditor({ family, value, onChange }: {
  family: ActionKind; value: ExpectationForm; onChange: (e: ExpectationForm) => void;
}) {
  const spec = kindSpec(family, value.kind);
  const set = (k: keyof ExpectationForm) => (e: { target: { value: string } }) => onChange({ ...value, [k]: e.target.value });
  return (
    <Stack spacing={2}>
      <TextField select label="Expectation" value={value.kind} onChange={(e) => onChange(expectationOfKind(e.target.value))}
        slotProps={{ select: { displayEmpty: true }, inputLabel: { shrink: true } }}>
        {EXPECTATION_KINDS[family].map((k) => <MenuItem key={k.kind} value={k.kind}>{k.label}</MenuItem>)}
      </TextField>
      {value.kind === 'custom' && (
        <CodeEditor label="Rule" language="json" value={value.custom} onChange={(custom) => onChange({ ...value, custom })} />
      )}
      {value.kind === 'assert' && (
        <TextField label="Expression" value={value.assert} onChange={set('assert')} placeholder="rows_count > 0 && rows_affected == 0"
          helperText="A boolean expression of rows_count and rows_affected." />
      )}
      {spec && spec.kind !== 'assert' && spec.fields.length > 0 && (
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: 'repeat(auto-fit, minmax(160px, 1fr))' } }}>
          {spec.fields.map((f) => f === 'op' ? (
            <TextField key={f} select label="Comparison" value={value.op} onChange={set('op')}>
              {(family === 'webtask' ? STATUS_OPS : ROWS_AFFECTED_OPS).map((o) => <MenuItem key={o} value={o}>{o}</MenuItem>)}
            </TextField>
          ) : (
            <TextField key={f} label={f === 'value' ? valueLabel(value.kind) : FIELD_LABELS[f]} value={value[f]} onChange={set(f)}
              helperText={f === 'expected' && spec.fields.includes('group') ? 'Empty: any match passes' : undefined} />
          ))}
        </Box>
      )}
    </Stack>
  );
}

export function OnFailureField({ value, onChange }: { value: OnFailure; onChange: (v: OnFailure) => void }) {
  return (
    <TextField select label="On failure" value={value} onChange={(e) => onChange(e.target.value as OnFailure)}>
      <MenuItem value="exit">Stop the action</MenuItem>
      <MenuItem value="continue">Continue with the next step</MenuItem>
    </TextField>
  );
}

// Text of a value as it is shown: texts as they are, the rest as JSON.
const shown = (v: unknown): string => (typeof v === 'string' ? v : v === undefined ? '' : JSON.stringify(v));

function Pre({ label, children, truncated }: { label: string; children: string; truncated?: boolean }) {
  return (
    <Box>
      <Typography variant="caption" color="text.secondary" component="div">
        {label}{truncated ? ' (cut to the capture size)' : ''}
      </Typography>
      <Box component="pre" sx={{ m: 0, p: 1, bgcolor: 'grey.100', borderRadius: 1, overflow: 'auto', maxHeight: 320,
        fontSize: '0.8rem', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>{children || '(empty)'}</Box>
    </Box>
  );
}

function Rows({ rows }: { rows: Record<string, unknown>[] }) {
  const columns = [...new Set(rows.flatMap((r) => Object.keys(r)))];
  return (
    <TableContainer sx={{ maxHeight: 320 }}>
      <Table size="small" aria-label="Result rows" stickyHeader>
        <TableHead><TableRow>{columns.map((c) => <TableCell key={c}>{c}</TableCell>)}</TableRow></TableHead>
        <TableBody>
          {rows.map((r, i) => (
            <TableRow key={i}>{columns.map((c) => <TableCell key={c} sx={{ overflowWrap: 'anywhere' }}>{shown(r[c])}</TableCell>)}</TableRow>
          ))}
        </TableBody>
      </Table>
    </TableContainer>
  );
}

function Facts({ items }: { items: [string, ReactNode][] }) {
  return (
    <Box sx={{ display: 'flex', flexWrap: 'wrap', columnGap: 3, rowGap: 0.5 }}>
      {items.map(([k, v]) => <Typography key={k} variant="body2"><strong>{k}:</strong> {v}</Typography>)}
    </Box>
  );
}

// The records of a dry run, one card per step that ran. Everything that
// came from the step (output, rows, bodies) is shown as text.
export function StepResults({ results }: { results: StepResult[] }) {
  if (results.length === 0) return <Alert severity="info">No step ran.</Alert>;
  return (
    <Stack spacing={2} data-testid="dry-run-results">
      {results.map((r) => (
        <Paper key={r.order} variant="outlined" sx={{ p: 2 }} component="section" aria-label={`Result of step ${r.order}`}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 1, flexWrap: 'wrap' }}>
            <Typography variant="subtitle1" component="h3" sx={{ overflowWrap: 'anywhere' }}>{r.order}. {r.name}</Typography>
            <Chip size="small" color={r.status === 'success' ? 'success' : 'error'} label={r.status} />
          </Box>
          <Stack spacing={1}>
            {r.executionError && <Alert severity="error" sx={{ overflowWrap: 'anywhere' }}>{r.executionError}</Alert>}
            {r.expectationMsg && (
              <Alert severity={r.expectationOk ? 'success' : 'warning'} sx={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
                {r.expectationMsg}
              </Alert>
            )}
            {r.rowsCount !== undefined && <Facts items={[['Rows', r.rowsCount], ['Rows affected', r.rowsAffected ?? '']]} />}
            {r.exitCode !== undefined && <Facts items={[['Exit code', r.exitCode]]} />}
            {r.requestUrl !== undefined && (
              <Facts items={[['Request', `${r.requestMethod ?? ''} ${r.requestUrl}`], ['Status', r.responseStatus ?? ''],
                ['Latency', `${r.latencyMs ?? 0} ms`]]} />
            )}
            {r.executedCode && <Pre label="Executed">{r.executedCode}</Pre>}
            {r.executedArgs && r.executedArgs.length > 0 && <Pre label="Bound values">{JSON.stringify(r.executedArgs)}</Pre>}
            {r.resultLines && r.resultLines.length > 0 && <Rows rows={r.resultLines} />}
            {r.stdout !== undefined && <Pre label="Standard output" truncated={r.stdoutTruncated}>{r.stdout}</Pre>}
            {r.stderr ? <Pre label="Standard error" truncated={r.stderrTruncated}>{r.stderr}</Pre> : null}
            {r.requestHeaders && Object.keys(r.requestHeaders).length > 0 && <Pre label="Request headers">{JSON.stringify(r.requestHeaders, null, 2)}</Pre>}
            {r.requestBody ? <Pre label="Request body">{r.requestBody}</Pre> : null}
            {r.responseHeaders && <Pre label="Response headers">{JSON.stringify(r.responseHeaders, null, 2)}</Pre>}
            {r.responseBody !== undefined && <Pre label="Response body">{r.responseBody}</Pre>}
            {r.capturedVars && Object.keys(r.capturedVars).length > 0 && (
              <Pre label="Captured variables">{JSON.stringify(r.capturedVars, null, 2)}</Pre>
            )}
          </Stack>
        </Paper>
      ))}
    </Stack>
  );
}
