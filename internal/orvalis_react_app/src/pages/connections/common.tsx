import { useEffect, useState, type ReactNode } from 'react';
import { Alert, Box, Button, Chip, FormControlLabel, MenuItem, Paper, Stack, Switch, TextField, Tooltip, Typography } from '@mui/material';
import HelpOutlineIcon from '@mui/icons-material/HelpOutlined';
import { agentChoices, healthEvent, type AgentChoice, type ConnectionHealth, type ConnectionKind,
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
      helperText="The server itself, or a remote agent in the connection's network.">
      <MenuItem value="">This server</MenuItem>
      {agents.map((a) => (
        <MenuItem key={a.uuid} value={a.uuid}>{a.name || a.uuid}{a.online === false ? ' (offline)' : ''}</MenuItem>
      ))}
      {value && !known && <MenuItem value={value}>{value}</MenuItem>}
    </TextField>
  );
}

export interface MonitorFields {
  autoCheckEnabled: boolean;
  autoCheckSeconds: number;
  alertEmails: string;
  alertPhones: string;
  notifyOnFailure: boolean;
  enabled: boolean;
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

// Buttons along the bottom of an editor.
export function EditorActions({ children }: { children: ReactNode }) {
  return <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, justifyContent: 'flex-end' }}>{children}</Box>;
}
