import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link as RouterLink, Route, Routes, useSearchParams } from 'react-router-dom';
import { Alert, Box, Button, Link, MenuItem, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TablePagination,
  TableRow, TextField } from '@mui/material';
import { applyRunEvent, liveRunEvent, RUN_STATUSES, runsApi, type RunFilters, type RunItem } from '../../api/runs';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { zonedRfc3339 } from '../../lib/schedule';
import { validZone } from '../../lib/dates';
import { useFormatDate } from '../../shell/useFormatDate';
import { useLiveEvent } from '../../state/events';
import { useSession } from '../../state/session';
import { HelpLink } from '../connections/common';
import { RunDetailPage } from './RunDetail';
import { formatDuration, RunStatus } from './RunStatus';

const FILTER_KEYS = ['job_id', 'status', 'q', 'since', 'until', 'started_from', 'started_to'] as const;
const TIME_KEYS = new Set(['since', 'until', 'started_from', 'started_to']);
const TIME_LABELS: Record<string, string> = { since: 'Queued from', until: 'Queued to', started_from: 'Started from', started_to: 'Started to' };

// Calls `fn` once, `ms` after the last of a burst of calls.
function useDebounced(fn: () => void, ms: number): () => void {
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => () => clearTimeout(timer.current), []);
  return () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => ref.current(), ms);
  };
}

function RunList() {
  const fmt = useFormatDate();
  const { display } = useSession();
  const zone = validZone(display.timeZone) ? display.timeZone : '';
  const [params, setParams] = useSearchParams();
  const filters: Record<string, string> = Object.fromEntries(FILTER_KEYS.map((k) => [k, params.get(k) ?? '']));
  const [draft, setDraft] = useState(filters);
  const page = Number(params.get('page') ?? 0) || 0;
  const rows = Number(params.get('rows') ?? 25) || 25;
  const query: RunFilters = Object.fromEntries(FILTER_KEYS.filter((k) => filters[k]).map((k) =>
    [k, TIME_KEYS.has(k) ? zonedRfc3339(filters[k], zone) : filters[k].trim()]));
  const key = params.toString();
  const { value, setValue, error, reload } = useLoad(() => runsApi.list(query, rows, page * rows), [key]);
  const later = useDebounced(() => void reload(), 400);

  const onRunEvent = (name: 'job_progress' | 'job_finished') => (data: unknown) => {
    const ev = liveRunEvent(name, data);
    if (!ev || !value) return;
    const next = applyRunEvent(value.items ?? [], ev);
    if (next.items !== value.items) setValue({ ...value, items: next.items });
    if (next.reload) later();
  };
  useLiveEvent('job_progress', onRunEvent('job_progress'));
  useLiveEvent('job_finished', onRunEvent('job_finished'));

  const navigate = (f: Record<string, string>, p: number, r: number) => {
    const next = new URLSearchParams();
    for (const k of FILTER_KEYS) if (f[k]?.trim()) next.set(k, f[k]);
    if (p) next.set('page', String(p));
    if (r !== 25) next.set('rows', String(r));
    setParams(next);
  };
  const apply = (e: FormEvent) => {
    e.preventDefault();
    navigate(draft, 0, rows);
  };
  const set = (k: string) => (e: { target: { value: string } }) => setDraft({ ...draft, [k]: e.target.value });
  const items: RunItem[] = value?.items ?? [];
  return (
    <>
      <PageHeader title="Runs" subtitle="Every run of every job, newest first." actions={<HelpLink module="jobs" />} />
      <Paper variant="outlined" component="form" onSubmit={apply} sx={{ p: 2, mb: 2 }} aria-label="Run filters">
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr', lg: 'repeat(4, minmax(160px, 1fr))' } }}>
          <TextField label="Search" value={draft.q} onChange={set('q')} placeholder="Run, job, status or message" />
          <TextField select label="Status" value={draft.status} onChange={set('status')}
            slotProps={{ select: { displayEmpty: true }, inputLabel: { shrink: true } }}>
            <MenuItem value="">Any</MenuItem>
            {RUN_STATUSES.map((s) => <MenuItem key={s} value={s}>{s}</MenuItem>)}
          </TextField>
          <TextField label="Job id" value={draft.job_id} onChange={set('job_id')} slotProps={{ htmlInput: { inputMode: 'numeric' } }} />
          {[...TIME_KEYS].map((k) => (
            <TextField key={k} label={TIME_LABELS[k]} type="datetime-local" value={draft[k]} onChange={set(k)}
              slotProps={{ inputLabel: { shrink: true } }} />
          ))}
          <Box sx={{ display: 'flex', gap: 1, alignItems: 'center' }}>
            <Button type="submit" variant="contained">Filter</Button>
            <Button onClick={() => { const empty = Object.fromEntries(FILTER_KEYS.map((k) => [k, ''])); setDraft(empty); navigate(empty, 0, rows); }}>
              Clear</Button>
          </Box>
        </Box>
      </Paper>
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Runs" sx={{ minWidth: 880 }}>
            <TableHead>
              <TableRow><TableCell>Run</TableCell><TableCell>Job</TableCell><TableCell>Status</TableCell><TableCell>Queued</TableCell>
                <TableCell>Duration</TableCell><TableCell>Trigger</TableCell><TableCell>Message</TableCell></TableRow>
            </TableHead>
            <TableBody>
              {items.map((r) => (
                <TableRow key={r.runId} data-testid={`run-${r.runId}`}>
                  <TableCell><Link component={RouterLink} to={`/runs/${encodeURIComponent(r.runId)}`}>{r.runId}</Link></TableCell>
                  <TableCell>{r.jobName ?? `#${r.jobId}`}</TableCell>
                  <TableCell><RunStatus status={r.status} /></TableCell>
                  <TableCell>{fmt(r.queuedAt)}</TableCell>
                  <TableCell>{formatDuration(r.durationMs)}</TableCell>
                  <TableCell>{r.triggerSource ?? 'schedule'}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere', maxWidth: 360 }}>{r.message}</TableCell>
                </TableRow>
              ))}
              {value && items.length === 0 && <TableRow><TableCell colSpan={7}>No runs match.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
        <TablePagination component="div" count={value?.total ?? 0} page={page} rowsPerPage={rows} rowsPerPageOptions={[25, 50, 100, 200]}
          onPageChange={(_e, p) => navigate(filters, p, rows)} onRowsPerPageChange={(e) => navigate(filters, 0, Number(e.target.value))} />
      </Paper>
    </>
  );
}

export default function Runs() {
  return (
    <Routes>
      <Route index element={<RunList />} />
      <Route path=":runId" element={<RunDetailPage />} />
    </Routes>
  );
}
