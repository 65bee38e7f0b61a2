import { useEffect, useMemo, useState } from 'react';
import { Link as RouterLink, useNavigate } from 'react-router-dom';
import { Alert, Box, Button, Checkbox, Chip, FormControlLabel, IconButton, Link, MenuItem, Paper, Stack, Switch, Table, TableBody,
  TableCell, TableContainer, TableHead, TablePagination, TableRow, TextField, Tooltip, Typography } from '@mui/material';
import DeleteIcon from '@mui/icons-material/Delete';
import { errorText } from '../../api/client';
import type { ConnectionKind } from '../../api/connections';
import { jobFormFrom, jobPayload, jobProblem, jobsApi, jobTargets, type Choice, type Job, type JobForm } from '../../api/jobs';
import { liveRunEvent } from '../../api/runs';
import { OutcomeAlert, useAction, type Outcome } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { validZone } from '../../lib/dates';
import { scheduleDocument, scheduleFormFrom, scheduleProblem, scheduleSummary, type ScheduleForm } from '../../lib/schedule';
import { useFormatDate } from '../../shell/useFormatDate';
import { useLiveEvent } from '../../state/events';
import { useSession } from '../../state/session';
import { EditorFooter, EditorRoutes, HelpLink, KIND_LABELS, Section } from '../connections/common';
import { RunStatus } from '../runs/RunStatus';
import { ScheduleEditor } from './ScheduleEditor';

// The zone the editor's times are read in: the user's, else the browser's.
function useZone(): { zone: string; label: string } {
  const { display } = useSession();
  const zone = validZone(display.timeZone) ? display.timeZone : '';
  return { zone, label: zone || Intl.DateTimeFormat().resolvedOptions().timeZone || 'the browser\'s zone' };
}

function RunQueued({ runId }: { runId: string }) {
  return <>Run queued: <Link component={RouterLink} to={`/runs/${encodeURIComponent(runId)}`} data-testid="queued-run">{runId}</Link></>;
}

function JobList() {
  const fmt = useFormatDate();
  const { value, error, reload } = useLoad(() => jobsApi.list());
  const { outcome, setOutcome, run } = useAction();
  const [queued, setQueued] = useState<string | null>(null);
  // A run's start or finish moves the job's last and next run.
  useLiveEvent('job_finished', () => void reload());

  const toggle = async (j: Job) => {
    const on = !j.enabled;
    if (await run(() => (on ? jobsApi.enable(j.id) : jobsApi.disable(j.id)), `${j.name} ${on ? 'enabled' : 'disabled'}.`,
      `Failed to ${on ? 'enable' : 'disable'} job`)) await reload();
  };
  const runNow = async (j: Job) => {
    setQueued(null);
    try {
      const r = await jobsApi.runNow(j.id);
      setOutcome(null);
      setQueued(r.runId);
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, 'Failed to queue job run') });
    }
  };
  const remove = async (j: Job) => {
    if (!window.confirm(`Delete the job ${j.name}? Its runs stay in the run list.`)) return;
    if (await run(() => jobsApi.remove(j.id), `Deleted ${j.name}.`, 'Failed to delete job')) await reload();
  };
  return (
    <>
      <PageHeader title="Jobs" subtitle="Actions bound to a connection, run on a schedule or by hand."
        actions={<><HelpLink module="jobs" /><Button variant="contained" component={RouterLink} to="/jobs/create">Create job</Button></>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
      {queued && <Alert severity="success" sx={{ mb: 2 }} role="status"><RunQueued runId={queued} /></Alert>}
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Jobs" sx={{ minWidth: 900 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>Target</TableCell><TableCell>Schedule</TableCell><TableCell>Next run</TableCell>
                <TableCell>Last run</TableCell><TableCell>Enabled</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((j) => (
                <TableRow key={j.id} data-testid={`job-${j.name}`}>
                  <TableCell><Link component={RouterLink} to={`/jobs/edit/${j.id}`}>{j.name}</Link></TableCell>
                  <TableCell>{KIND_LABELS[j.targetKind as ConnectionKind] ?? j.targetKind}</TableCell>
                  <TableCell>{scheduleSummary(j.schedule)}</TableCell>
                  <TableCell data-testid="next-run" data-value={j.nextRunAt ?? ''}>{j.nextRunAt ? fmt(j.nextRunAt) : '—'}</TableCell>
                  <TableCell>{j.lastRunAt ? fmt(j.lastRunAt) : '—'}</TableCell>
                  <TableCell>
                    <Switch size="small" checked={!!j.enabled} onChange={() => void toggle(j)}
                      slotProps={{ input: { 'aria-label': `${j.name} enabled` } }} />
                  </TableCell>
                  <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
                    <Button size="small" onClick={() => void runNow(j)}>Run now</Button>
                    <Button size="small" component={RouterLink} to={`/runs?job_id=${j.id}`}>Runs</Button>
                    <Button size="small" component={RouterLink} to={`/jobs/edit/${j.id}`}>Edit</Button>
                    <Button size="small" color="error" onClick={() => void remove(j)}>Delete</Button>
                  </TableCell>
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={7}>No jobs yet.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}

// The job's own runs, newest first, paged.
function JobRuns({ jobId }: { jobId: number }) {
  const fmt = useFormatDate();
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState(10);
  const { value, error, reload } = useLoad(() => jobsApi.runs(jobId, { limit: rows, offset: page * rows }), [jobId, page, rows]);
  useLiveEvent('job_progress', (d) => { if (liveRunEvent('job_progress', d)?.jobId === jobId) void reload(); });
  useLiveEvent('job_finished', (d) => { if (liveRunEvent('job_finished', d)?.jobId === jobId) void reload(); });
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Typography variant="subtitle1" component="h2" sx={{ mb: 1 }}>Runs of this job</Typography>
      {error && <Alert severity="error">{error}</Alert>}
      <TableContainer>
        <Table size="small" aria-label="Runs of this job" sx={{ minWidth: 560 }}>
          <TableHead>
            <TableRow><TableCell>Run</TableCell><TableCell>Status</TableCell><TableCell>Queued</TableCell><TableCell>Finished</TableCell>
              <TableCell>Message</TableCell></TableRow>
          </TableHead>
          <TableBody>
            {(value?.items ?? []).map((r) => (
              <TableRow key={r.runId}>
                <TableCell><Link component={RouterLink} to={`/runs/${encodeURIComponent(r.runId)}`}>{r.runId}</Link></TableCell>
                <TableCell><RunStatus status={r.status} /></TableCell>
                <TableCell>{fmt(r.queuedAt)}</TableCell>
                <TableCell>{fmt(r.finishedAt)}</TableCell>
                <TableCell sx={{ overflowWrap: 'anywhere' }}>{r.message}</TableCell>
              </TableRow>
            ))}
            {value && (value.items ?? []).length === 0 && <TableRow><TableCell colSpan={5}>No runs yet.</TableCell></TableRow>}
          </TableBody>
        </Table>
      </TableContainer>
      <TablePagination component="div" count={value?.total ?? 0} page={page} rowsPerPage={rows} rowsPerPageOptions={[10, 20, 50]}
        onPageChange={(_e, p) => setPage(p)} onRowsPerPageChange={(e) => { setRows(Number(e.target.value)); setPage(0); }} />
    </Paper>
  );
}

function useChoices(load: () => Promise<Choice[] | null>, deps: unknown[]): Choice[] {
  const [list, setList] = useState<Choice[]>([]);
  useEffect(() => {
    let live = true;
    load().then((l) => live && setList(l ?? []), () => live && setList([]));
    return () => { live = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return list;
}

function ChoiceSelect({ label, value, choices, onChange }: { label: string; value: number; choices: Choice[]; onChange: (id: number) => void }) {
  const known = choices.some((c) => c.id === value);
  return (
    <TextField select label={label} value={value || ''} onChange={(e) => onChange(Number(e.target.value))} required>
      {choices.map((c) => <MenuItem key={c.id} value={c.id}>{c.name}</MenuItem>)}
      {value > 0 && !known && <MenuItem value={value}>#{value} (not found)</MenuItem>}
      {choices.length === 0 && value === 0 && <MenuItem value="" disabled>None available</MenuItem>}
    </TextField>
  );
}

function Variables({ vars, onChange }: { vars: JobForm['variables']; onChange: (v: JobForm['variables']) => void }) {
  const names = vars.map((v) => v.name.trim());
  return (
    <Stack spacing={1}>
      {vars.map((v, i) => {
        const dup = !!v.name.trim() && names.indexOf(v.name.trim()) !== i;
        return (
          <Box key={i} sx={{ display: 'flex', gap: 1, alignItems: 'flex-start' }}>
            <TextField size="small" label="Name" value={v.name} error={dup} helperText={dup ? 'Defined twice' : ' '}
              onChange={(e) => onChange(vars.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))} />
            <TextField size="small" label="Value" value={v.value} sx={{ flex: 1 }} helperText=" "
              onChange={(e) => onChange(vars.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))} />
            <Tooltip title="Remove">
              <IconButton aria-label={`Remove variable ${v.name}`} onClick={() => onChange(vars.filter((_x, j) => j !== i))}><DeleteIcon /></IconButton>
            </Tooltip>
          </Box>
        );
      })}
      <Button sx={{ alignSelf: 'flex-start' }} onClick={() => onChange([...vars, { name: '', value: '' }])}>Add variable</Button>
    </Stack>
  );
}

function JobEditor({ original }: { original: Job | null }) {
  const navigate = useNavigate();
  const { zone, label } = useZone();
  const [form, setForm] = useState<JobForm>(() => jobFormFrom(original));
  const [schedule, setSchedule] = useState<ScheduleForm>(() => scheduleFormFrom(original?.schedule, zone, new Date()));
  const { outcome, setOutcome, busy, run } = useAction();
  const [queued, setQueued] = useState<string | null>(null);
  const set = (p: Partial<JobForm>) => setForm((f) => ({ ...f, ...p }));
  const actions = useChoices(() => jobTargets.actions(form.targetKind), [form.targetKind]);
  const connections = useChoices(() => jobTargets.connections(form.targetKind), [form.targetKind]);
  const problem = useMemo(() => jobProblem(form) || scheduleProblem(schedule), [form, schedule]);

  const save = async () => {
    if (problem) return setOutcome({ severity: 'error', text: problem });
    const body = jobPayload(form, scheduleDocument(schedule, zone));
    const ok = await run(async () => {
      if (original) await jobsApi.update(original.id, body);
      else await jobsApi.create(body);
    }, 'Job saved.', 'Failed to save the job.');
    if (ok) navigate('/jobs/list');
  };
  const runNow = async () => {
    if (!original) return;
    setQueued(null);
    try {
      setQueued((await jobsApi.runNow(original.id)).runId);
      setOutcome(null);
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, 'Failed to queue job run') } satisfies Outcome);
    }
  };
  return (
    <>
      <PageHeader title={original ? `Edit ${original.name}` : 'Create job'} actions={<>
        <HelpLink module="jobs" />
        {original && <Button variant="outlined" onClick={() => void runNow()}>Run now</Button>}
      </>} />
      <OutcomeAlert outcome={outcome} />
      {queued && <Alert severity="success" sx={{ mb: 2 }} role="status"><RunQueued runId={queued} /></Alert>}
      <Stack spacing={2} component="form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Section title="Job">
          <TextField label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} required />
          <TextField label="Description" value={form.description} onChange={(e) => set({ description: e.target.value })} />
          <TextField label="Notes" value={form.notes} onChange={(e) => set({ notes: e.target.value })} multiline minRows={2} />
          <FormControlLabel label="Enabled (runs on its schedule)" control={
            <Switch checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked })} />} />
        </Section>
        <Section title="What it runs">
          <TextField select label="Target kind" value={form.targetKind}
            onChange={(e) => set({ targetKind: e.target.value as ConnectionKind, actionId: 0, connectionId: 0 })}>
            {(Object.keys(KIND_LABELS) as ConnectionKind[]).map((k) => <MenuItem key={k} value={k}>{KIND_LABELS[k]}</MenuItem>)}
          </TextField>
          <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' } }}>
            <ChoiceSelect label="Action" value={form.actionId} choices={actions} onChange={(actionId) => set({ actionId })} />
            <ChoiceSelect label="Connection" value={form.connectionId} choices={connections} onChange={(connectionId) => set({ connectionId })} />
          </Box>
        </Section>
        <Section title="Schedule">
          <ScheduleEditor form={schedule} onChange={setSchedule} zoneLabel={label} />
          {original && (
            <Typography variant="body2" color="text.secondary" data-testid="stored-next-run">
              Next run as saved: {original.nextRunAt ? <NextRun at={original.nextRunAt} /> : 'none'}
            </Typography>
          )}
        </Section>
        <Section title="Variables">
          <Typography variant="body2" color="text.secondary">Steps read them as {'{{ name }}'}.</Typography>
          <Variables vars={form.variables} onChange={(variables) => set({ variables })} />
        </Section>
        <Section title="Alerts">
          <TextField label="Alert e-mails" value={form.alertEmails} onChange={(e) => set({ alertEmails: e.target.value })}
            helperText="Comma-separated addresses" />
          <TextField label="Alert phones" value={form.alertPhones} onChange={(e) => set({ alertPhones: e.target.value })}
            helperText="Comma-separated numbers" />
          <Box>
            <FormControlLabel label="Notify on success" control={<Checkbox checked={form.notifyOnSuccess}
              onChange={(e) => set({ notifyOnSuccess: e.target.checked })} />} />
            <FormControlLabel label="Notify on error" control={<Checkbox checked={form.notifyOnError}
              onChange={(e) => set({ notifyOnError: e.target.checked })} />} />
            <FormControlLabel label="Include the output" control={<Checkbox checked={form.notifyIncludeOutput}
              onChange={(e) => set({ notifyIncludeOutput: e.target.checked })} />} />
          </Box>
        </Section>
        {problem && <Typography color="warning.main" variant="body2" role="status">{problem}</Typography>}
        <EditorFooter busy={busy} cancelTo="/jobs/list" />
        {original && <JobRuns jobId={original.id} />}
      </Stack>
    </>
  );
}

function NextRun({ at }: { at: string }) {
  const fmt = useFormatDate();
  return <Chip size="small" variant="outlined" label={fmt(at)} />;
}

export default function Jobs() {
  return <EditorRoutes List={JobList} Editor={JobEditor} load={jobsApi.get} addPath="create" />;
}
