import { useEffect, useState, type ComponentType, type ReactNode } from 'react';
import { Link as RouterLink, Navigate, Route, Routes, useParams } from 'react-router-dom';
import { Alert, Box, Button, Chip, FormControlLabel, MenuItem, Paper, Stack, Switch, TableCell, TextField, Tooltip,
  Typography } from '@mui/material';
import { errorText } from '../../api/client';
import { useAction } from '../../components/Feedback';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';
import HelpOutlineIcon from '@mui/icons-material/HelpOutlined';
import { agentChoices, healthEvent, type AgentChoice, type ConnectionHealth, type ConnectionKind, type MonitorFields,
  type TestResult } from '../../api/connections';
import { useLiveEvent } from '../../state/events';
import { useHelp } from '../../shell/HelpDrawer';
import type { HelpModule } from '../../lib/help';
import { useFormatDate } from '../../shell/useFormatDate';

export const KIND_LABELS: Record<ConnectionKind, string> = { database: 'Database', shell: 'Shell', webtask: 'Web task' };
export const KIND_PATHS: Record<ConnectionKind, string> = { database: '/databases', shell: '/shell', webtask: '/webtasks' };

// The health of a connection: the outcome of its last test or probe.
export function HealthChip({ status, error, checkedAt }: { status: string | null; error: string | null; checkedAt: string | null }) {
  const fmt = useFormatDate();
  const label = status === 'ok' ? 'Healthy' : status === 'error' ? 'Failing' : 'Not checked';
  const colour = status === 'ok' ? 'success' : status === 'error' ? 'error' : 'default';
  const title = [error, checkedAt ? `Checked ${fmt(checkedAt)}` : ''].filter(Boolean).join(' · ');
  return (
    <Tooltip title={title}>
      <Chip size="small" color={colour} label={label} data-testid="health" data-status={status ?? 'none'} />
    </Tooltip>
  );
}

// Applies live health events of one kind to a list of rows.
export function useHealthEvents(kinds: ConnectionKind[], apply: (kind: ConnectionKind, h: ConnectionHealth) => void) {
  useLiveEvent('connection_health', (data) => {
    const h = healthEvent(data);
    if (h && kinds.includes(h.kind)) apply(h.kind, h);
  });
}

export function withHealth<T extends { id: number }>(rows: T[] | undefined, h: ConnectionHealth): T[] | undefined {
  return rows?.map((r) => (r.id === h.id ? { ...r, lastStatus: h.lastStatus, lastError: h.lastError, lastCheckedAt: h.lastCheckedAt } : r));
}

// The agent a connection runs through; empty means the server itself.
export function AgentSelect({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const [agents, setAgents] = useState<AgentChoice[]>([]);
  useEffect(() => {
    let live = true;
    agentChoices().then((a) => live && setAgents(a ?? []), () => undefined);
    return () => { live = false; };
  }, []);
  const known = agents.some((a) => a.uuid === value);
  return (
    <TextField select label="Runs through" value={value} onChange={(e) => onChange(e.target.value)}
      helperText="The server itself, or a remote agent in the connection's network."
      slotProps={{ select: { displayEmpty: true }, inputLabel: { shrink: true } }}>
      <MenuItem value="">This server</MenuItem>
      {agents.map((a) => (
        <MenuItem key={a.uuid} value={a.uuid}>{a.name || a.uuid}{a.online === false ? ' (offline)' : ''}</MenuItem>
      ))}
      {value && !known && <MenuItem value={value}>{value}</MenuItem>}
    </TextField>
  );
}

// Health checks, alert recipients and the enabled switch, alike for the
// three kinds.
export function MonitorSection<F extends MonitorFields>({ form, set, isNew }: { form: F; set: (p: Partial<F>) => void; isNew: boolean }) {
  return (
    <Section title="Health checks and alerts">
      <FormControlLabel label="Check automatically" control={
        <Switch checked={form.autoCheckEnabled} onChange={(e) => set({ autoCheckEnabled: e.target.checked } as Partial<F>)} />} />
      {form.autoCheckEnabled && (
        <TextField label="Check every (seconds)" type="number" value={form.autoCheckSeconds}
          onChange={(e) => set({ autoCheckSeconds: Number(e.target.value) } as Partial<F>)} slotProps={{ htmlInput: { min: 1 } }} />
      )}
      <TextField label="Alert e-mails" value={form.alertEmails} helperText="Comma-separated addresses"
        onChange={(e) => set({ alertEmails: e.target.value } as Partial<F>)} />
      <TextField label="Alert phones" value={form.alertPhones} helperText="Comma-separated numbers"
        onChange={(e) => set({ alertPhones: e.target.value } as Partial<F>)} />
      <FormControlLabel label="Notify on failure" control={
        <Switch checked={form.notifyOnFailure} onChange={(e) => set({ notifyOnFailure: e.target.checked } as Partial<F>)} />} />
      {!isNew && (
        <FormControlLabel label="Enabled" control={
          <Switch checked={form.enabled} onChange={(e) => set({ enabled: e.target.checked } as Partial<F>)} />} />
      )}
    </Section>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper variant="outlined" sx={{ p: 2 }}>
      <Typography variant="subtitle1" component="h2" sx={{ mb: 2 }}>{title}</Typography>
      <Stack spacing={2}>{children}</Stack>
    </Paper>
  );
}

export function TestOutcome({ result }: { result: TestResult | null }) {
  if (!result) return null;
  return (
    <Alert severity={result.ok ? 'success' : 'error'} role="status" data-testid="test-result" sx={{ overflowWrap: 'anywhere' }}>
      {result.ok ? 'Connection test succeeded: ' : 'Connection test failed: '}{result.message}
    </Alert>
  );
}

// Opens the help guide at the module's chapter.
export function HelpLink({ module = 'connections' }: { module?: HelpModule }) {
  const { openHelp } = useHelp();
  return <Button startIcon={<HelpOutlineIcon />} onClick={() => openHelp(module)}>Help</Button>;
}

// The end of a connection editor: the last test's outcome, the test, and
// cancel and save.
export function EditorFooter({ result = null, busy, onTest, cancelTo }: { result?: TestResult | null; busy: boolean;
  onTest?: () => void; cancelTo: string }) {
  return (
    <>
      <TestOutcome result={result} />
      <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, justifyContent: 'flex-end' }}>
        {onTest && <Button onClick={onTest} disabled={busy}>Test connection</Button>}
        <Box sx={{ flex: 1 }} />
        <Button component={RouterLink} to={cancelTo}>Cancel</Button>
        <Button type="submit" variant="contained" disabled={busy}>Save</Button>
      </Box>
    </>
  );
}

// A resource's list, its editor for a new row at "add" (or `addPath`),
// and the editor of a stored row at "edit/:id".
export function EditorRoutes<T extends { id: number }>({ List, Editor, load, addPath = 'add' }: { List: ComponentType;
  Editor: ComponentType<{ original: T | null }>; load: (id: number) => Promise<T>; addPath?: string }) {
  return (
    <Routes>
      <Route index element={<Navigate to="list" replace />} />
      <Route path="list" element={<List />} />
      <Route path={addPath} element={<Editor original={null} />} />
      <Route path="edit/:id" element={<EditStored Editor={Editor} load={load} />} />
      <Route path="*" element={<Typography>There is no such page.</Typography>} />
    </Routes>
  );
}

function EditStored<T extends { id: number }>({ Editor, load }: { Editor: ComponentType<{ original: T | null }>;
  load: (id: number) => Promise<T> }) {
  const id = Number(useParams().id);
  const { value, error } = useLoad(() => load(id), [id]);
  if (error) return <Alert severity="error">{error}</Alert>;
  if (!value) return <PageLoading />;
  return <Editor key={value.id} original={value} />;
}

interface RowApi {
  test: (id: number) => Promise<TestResult>;
  duplicate: (id: number) => Promise<unknown>;
  remove: (id: number) => Promise<void>;
}

// Test, duplicate and delete from a connection list; each shows its
// outcome (the server's refusal included) and reloads the list.
export function useRowActions(api: RowApi, reload: () => Promise<void>) {
  const { outcome, setOutcome, run } = useAction();
  const test = async (c: { id: number; name: string }) => {
    try {
      const r = await api.test(c.id);
      setOutcome({ severity: r.ok ? 'success' : 'error', text: `${c.name}: ${r.message}` });
      await reload();
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, 'The test could not be run.') });
    }
  };
  const duplicate = async (c: { id: number; name: string }) => {
    if (await run(() => api.duplicate(c.id), `Created Copy Of ${c.name}.`, 'Failed to duplicate the connection.')) await reload();
  };
  const remove = async (c: { id: number; name: string }) => {
    if (!window.confirm(`Delete the connection ${c.name}?`)) return;
    if (await run(() => api.remove(c.id), `Deleted ${c.name}.`, 'Failed to delete the connection.')) await reload();
  };
  return { outcome, test, duplicate, remove };
}

export function RowButtons({ c, editPath, actions }: { c: { id: number; name: string }; editPath: string;
  actions: ReturnType<typeof useRowActions> }) {
  return (
    <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
      <Button size="small" onClick={() => void actions.test(c)}>Test</Button>
      <Button size="small" component={RouterLink} to={`${editPath}/${c.id}`}>Edit</Button>
      <Button size="small" onClick={() => void actions.duplicate(c)}>Duplicate</Button>
      <Button size="small" color="error" onClick={() => void actions.remove(c)}>Delete</Button>
    </TableCell>
  );
}
