import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Link as RouterLink, useNavigate, useParams } from 'react-router-dom';
import { Alert, Box, Button, LinearProgress, Link, Paper, Stack, Table, TableBody, TableCell, TableContainer, TableHead,
  TableRow, Typography } from '@mui/material';
import { errorText } from '../../api/client';
import { applyProgressEvent, emptyProgress, FINISHED, liveRunEvent, PROGRESS_CLOSE_MS, progressFrom, runsApi, type LiveRunEvent, type ProgressState,
  type RunDetail, type RunStep } from '../../api/runs';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useFormatDate } from '../../shell/useFormatDate';
import { useLiveEvent } from '../../state/events';
import { formatDuration, RunStatus } from './RunStatus';

const EVENTS_PAGE = 50;

// Server texts (output, bodies, messages) are shown as text, never as markup.
function Pre({ label, children, testId }: { label: string; children: ReactNode; testId?: string }) {
  return (
    <Box>
      <Typography variant="caption" color="text.secondary">{label}</Typography>
      <Box component="pre" data-testid={testId} sx={{ m: 0, p: 1, bgcolor: 'action.hover', borderRadius: 1, overflow: 'auto', maxHeight: 360,
        fontSize: 13, whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>{children}</Box>
    </Box>
  );
}

const json = (v: unknown) => JSON.stringify(v, null, 2);
const filled = (o: Record<string, unknown> | null | undefined): o is Record<string, unknown> => !!o && Object.keys(o).length > 0;

// Headers as "Name: value" lines; a header sent more than once is joined.
function headerLines(h: Record<string, unknown> | null | undefined): string {
  return Object.entries(h ?? {}).map(([k, v]) => `${k}: ${Array.isArray(v) ? v.join(', ') : String(v)}`).join('\n');
}

function Output({ name, text, truncated, bytes, total }: { name: string; text?: string | null; truncated?: boolean;
  bytes?: number | null; total?: number | null }) {
  if (text === undefined) return null;
  const note = truncated ? ` (truncated: ${bytes ?? '?'} of ${total ?? '?'} bytes kept)` : '';
  return <Pre label={`${name}${note}`} testId={`step-${name}`}>{text ?? ''}</Pre>;
}

function Facts({ items }: { items: [string, ReactNode][] }) {
  const shown = items.filter(([, v]) => v !== null && v !== undefined && v !== '');
  if (!shown.length) return null;
  return (
    <Box sx={{ display: 'flex', flexWrap: 'wrap', columnGap: 3, rowGap: 0.5 }}>
      {shown.map(([k, v]) => (
        <Typography key={k} variant="body2"><Box component="span" sx={{ color: 'text.secondary' }}>{k}: </Box>{v}</Typography>
      ))}
    </Box>
  );
}

function StepCard({ step }: { step: RunStep }) {
  const fmt = useFormatDate();
  const web = step.requestUrl !== undefined || step.responseStatus !== undefined;
  return (
    <Paper variant="outlined" sx={{ p: 2 }} data-testid={`step-${step.stepOrder}`}>
      <Box sx={{ display: 'flex', gap: 1, alignItems: 'center', flexWrap: 'wrap', mb: 1 }}>
        <Typography variant="subtitle2" component="h3">{step.stepOrder}. {step.stepName}</Typography>
        <RunStatus status={step.status} />
      </Box>
      <Stack spacing={1}>
        <Facts items={[['Started', fmt(step.startedAt)], ['Finished', fmt(step.finishedAt)], ['Time limit', step.timeoutSeconds ? `${step.timeoutSeconds} s` : ''],
          ['Rows', step.rowsCount], ['Rows affected', step.rowsAffected], ['Exit code', step.exitCode], ['Shell', step.shellPath],
          ['Working directory', step.workingDir], ['Error code', step.errorCode]]} />
        {step.errorMessage && <Alert severity="error" sx={{ overflowWrap: 'anywhere' }}>{step.errorMessage}</Alert>}
        {step.expectMessage && <Alert severity={step.expectOk === false ? 'warning' : 'info'}>{step.expectMessage}</Alert>}
        {step.sqlText && <Pre label="SQL">{step.sqlText}</Pre>}
        {step.commandText && <Pre label="Command">{step.commandText}</Pre>}
        {step.scriptText && <Pre label="Script">{step.scriptText}</Pre>}
        <Output name="stdout" text={step.stdoutText} truncated={step.stdoutTruncated} bytes={step.stdoutBytes} total={step.stdoutTotalBytes} />
        <Output name="stderr" text={step.stderrText} truncated={step.stderrTruncated} bytes={step.stderrBytes} total={step.stderrTotalBytes} />
        {web && (
          <>
            <Pre label="Request">{[`${step.requestMethod ?? ''} ${step.requestUrl ?? ''}`, headerLines(step.requestHeaders),
              step.requestBody ? `\n${step.requestBody}` : ''].filter(Boolean).join('\n')}</Pre>
            <Pre label={`Response${step.responseStatus !== null && step.responseStatus !== undefined ? ` ${step.responseStatus}` : ''}${
              step.latencyMs !== null && step.latencyMs !== undefined ? ` in ${step.latencyMs} ms` : ''}`} testId="response">
              {[headerLines(step.responseHeaders), step.responseBody ?? ''].join('\n\n')}</Pre>
          </>
        )}
        {filled(step.expectation) && <Pre label="Expectation">{json(step.expectation)}</Pre>}
        {filled(step.details) && <Pre label="Details">{json(step.details)}</Pre>}
      </Stack>
    </Paper>
  );
}

// Live progress of a run that is queued or running: the snapshot from the
// server, then its live events. It closes itself a while after the finish.
function useLiveProgress(runId: string, onChange: () => void) {
  const [state, setState] = useState<ProgressState>(emptyProgress);
  const [open, setOpen] = useState(false);
  // Events that arrive before the snapshot are applied on top of it.
  const loaded = useRef(false);
  const pending = useRef<LiveRunEvent[]>([]);
  useEffect(() => {
    let live = true;
    loaded.current = false;
    pending.current = [];
    setState(emptyProgress);
    runsApi.progress(runId).then((p) => {
      if (!live) return;
      const now = new Date().toISOString();
      const s = pending.current.splice(0).reduce((acc, ev) => applyProgressEvent(acc, ev, now), progressFrom(p));
      loaded.current = true;
      setState(s);
      if (!s.finished) setOpen(true);
    }, () => undefined);
    return () => { live = false; };
  }, [runId]);
  const onEvent = (name: 'job_progress' | 'job_finished') => (data: unknown) => {
    const ev = liveRunEvent(name, data);
    if (!ev || ev.runId !== runId) return;
    onChange();
    if (!loaded.current) {
      pending.current.push(ev);
      return;
    }
    setState((s) => applyProgressEvent(s, ev, new Date().toISOString()));
    setOpen(true);
  };
  useLiveEvent('job_progress', onEvent('job_progress'));
  useLiveEvent('job_finished', onEvent('job_finished'));
  useEffect(() => {
    if (!state.finished || !open) return;
    const t = setTimeout(() => setOpen(false), PROGRESS_CLOSE_MS);
    return () => clearTimeout(t);
  }, [state.finished, open]);
  return { progress: state, open };
}

function ProgressPanel({ progress }: { progress: ProgressState }) {
  const fmt = useFormatDate();
  const snap = progress.snapshot;
  if (!snap) return null;
  return (
    <Paper variant="outlined" sx={{ p: 2 }} data-testid="live-progress" role="region" aria-label="Live progress">
      <Box sx={{ display: 'flex', gap: 1, alignItems: 'center', flexWrap: 'wrap', mb: 1 }}>
        <Typography variant="subtitle1" component="h2">Live progress</Typography>
        <RunStatus status={snap.status} />
        {snap.currentStepName !== undefined && <Typography variant="body2">Step {(snap.currentStep ?? 0) + 1}: {snap.currentStepName}</Typography>}
        {progress.finished && <Typography variant="caption" color="text.secondary">Closes shortly.</Typography>}
      </Box>
      {!progress.finished && <LinearProgress sx={{ mb: 1 }} />}
      <Box component="ol" sx={{ m: 0, pl: 3, maxHeight: 240, overflow: 'auto' }} aria-label="Progress events">
        {progress.events.map((e, i) => (
          <Typography component="li" variant="body2" key={i}>
            {fmt(e.ts)} {e.type}{e.stepName ? ` · ${e.stepName}` : ''}{e.status ? ` · ${e.status}` : ''}{e.message ? ` · ${e.message}` : ''}
          </Typography>
        ))}
      </Box>
    </Paper>
  );
}

function Events({ detail, offset, onPage }: { detail: RunDetail; offset: number; onPage: (o: number) => void }) {
  const fmt = useFormatDate();
  const events = detail.events ?? [];
  const names = new Map((detail.steps ?? []).map((s) => [s.id, s.stepName]));
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Typography variant="subtitle1" component="h2" sx={{ mb: 1 }}>Events</Typography>
      <TableContainer>
        <Table size="small" aria-label="Run events" sx={{ minWidth: 560 }}>
          <TableHead><TableRow><TableCell>Time</TableCell><TableCell>Kind</TableCell><TableCell>Step</TableCell><TableCell>Message</TableCell></TableRow></TableHead>
          <TableBody>
            {events.map((e, i) => (
              <TableRow key={i}>
                <TableCell sx={{ whiteSpace: 'nowrap' }}>{fmt(e.createdAt)}</TableCell>
                <TableCell>{e.kind}</TableCell>
                <TableCell>{e.stepId !== null ? names.get(e.stepId) ?? `#${e.stepId}` : ''}</TableCell>
                <TableCell sx={{ overflowWrap: 'anywhere' }}>{e.message}</TableCell>
              </TableRow>
            ))}
            {events.length === 0 && <TableRow><TableCell colSpan={4}>No events {offset ? 'on this page' : 'yet'}.</TableCell></TableRow>}
          </TableBody>
        </Table>
      </TableContainer>
      <Box sx={{ display: 'flex', gap: 1, justifyContent: 'flex-end', mt: 1 }}>
        <Button size="small" disabled={offset === 0} onClick={() => onPage(Math.max(0, offset - EVENTS_PAGE))}>Earlier</Button>
        <Button size="small" disabled={events.length < EVENTS_PAGE} onClick={() => onPage(offset + EVENTS_PAGE)}>Later</Button>
      </Box>
    </Paper>
  );
}

export function RunDetailPage() {
  const runId = useParams().runId ?? '';
  const fmt = useFormatDate();
  const navigate = useNavigate();
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [error, setError] = useState('');
  const [offset, setOffset] = useState(0);
  const { outcome, setOutcome, busy, run } = useAction();
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const load = useCallback(async () => {
    try {
      setDetail(await runsApi.detail(runId, { events_limit: EVENTS_PAGE, events_offset: offset }));
      setError('');
    } catch (e) {
      setError(errorText(e, 'Failed to load the run.'));
    }
  }, [runId, offset]);
  useEffect(() => void load(), [load]);
  useEffect(() => () => clearTimeout(timer.current), []);
  const reloadSoon = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void load(), 300);
  };
  const { progress, open } = useLiveProgress(runId, reloadSoon);
  // The finish is announced as it is recorded; until the stored run says
  // so too, read it again now and then.
  const catchUp = useRef(0);
  useEffect(() => {
    if (!progress.finished || !detail || FINISHED.has(detail.run.status) || catchUp.current >= 15) return;
    catchUp.current++;
    const t = setTimeout(() => void load(), 1_000);
    return () => clearTimeout(t);
  }, [progress.finished, detail, load]);

  useEffect(() => setOutcome(null), [runId, setOutcome]);
  if (error && !detail) return <Alert severity="error">{error}</Alert>;
  if (!detail) return <PageLoading />;
  const r = detail.run;
  const status = progress.snapshot && progress.snapshot.runId === runId && !FINISHED.has(r.status) ? progress.snapshot.status : r.status;

  const cancel = () => run(() => runsApi.cancel(runId), 'Cancellation requested.', 'Failed to cancel the run.');
  const rerun = async () => {
    try {
      const res = await runsApi.rerun(runId);
      navigate(`/runs/${encodeURIComponent(res.runId)}`);
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, 'failed to queue rerun') });
    }
  };
  return (
    <>
      <PageHeader title={`Run ${r.runId}`} subtitle={<><Link component={RouterLink} to={`/jobs/edit/${r.jobId}`}>{r.jobName ?? `Job #${r.jobId}`}</Link>
        {r.actionName ? ` · ${r.actionName}` : ''}{r.connectionName ? ` · ${r.connectionName}` : ''}</>} actions={<>
        <Button component={RouterLink} to="/runs">All runs</Button>
        {status === 'running' && <Button color="warning" variant="outlined" disabled={busy} onClick={() => void cancel()}>Cancel run</Button>}
        <Button variant="contained" disabled={busy} onClick={() => void rerun()}>Rerun</Button>
      </>} />
      <OutcomeAlert outcome={outcome} />
      <Stack spacing={2}>
        <Paper variant="outlined" sx={{ p: 2 }}>
          <Box sx={{ display: 'flex', gap: 1, alignItems: 'center', mb: 1 }}>
            <Typography variant="subtitle1" component="h2">Run</Typography>
            <span data-testid="detail-status" data-status={status}><RunStatus status={status} /></span>
          </Box>
          <Facts items={[['Queued', fmt(r.queuedAt)], ['Started', fmt(r.startedAt)], ['Finished', fmt(r.finishedAt)],
            ['Duration', r.startedAt && r.finishedAt ? formatDuration(Date.parse(r.finishedAt) - Date.parse(r.startedAt)) : ''],
            ['Trigger', r.triggerSource ?? 'schedule'], ['Rows affected', r.rowsAffected]]} />
          {r.message && <Typography variant="body2" sx={{ mt: 1, overflowWrap: 'anywhere' }} data-testid="run-message">{r.message}</Typography>}
          {filled(r.summary) && <Box sx={{ mt: 1 }}><Pre label="Summary">{json(r.summary)}</Pre></Box>}
        </Paper>
        {open && <ProgressPanel progress={progress} />}
        <Typography variant="subtitle1" component="h2">Steps</Typography>
        {(detail.steps ?? []).map((s) => <StepCard key={s.id} step={s} />)}
        {(detail.steps ?? []).length === 0 && <Typography color="text.secondary">No steps recorded yet.</Typography>}
        <Events detail={detail} offset={offset} onPage={setOffset} />
      </Stack>
    </>
  );
}
