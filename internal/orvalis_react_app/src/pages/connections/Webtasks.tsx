import { useState } from 'react';
import { Link as RouterLink, useNavigate } from 'react-router-dom';
import { Alert, Button, Chip, MenuItem, Paper, Stack, Table, TableBody, TableCell, TableContainer, TableHead, TableRow,
  TextField } from '@mui/material';
import { WEBTASK_AUTH_TYPES, webtaskFormFrom, webtaskPayload, webtasksApi, type TestResult, type WebtaskAuthType,
  type WebtaskConnection, type WebtaskForm } from '../../api/connections';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { SecretField } from '../../components/SecretField';
import { useLoad } from '../../components/useLoad';
import { AgentSelect, EditorFooter, EditorRoutes, HealthChip, HelpLink, MonitorSection, RowButtons, Section, useHealthEvents,
  useRowActions, withHealth } from './common';

const AUTH_LABELS: Record<WebtaskAuthType, string> = {
  none: 'None', basic: 'Basic (user and password)', bearer: 'Bearer token', header: 'Custom header',
};

function WebtaskList() {
  const { value, setValue, error, reload } = useLoad(() => webtasksApi.list());
  const actions = useRowActions(webtasksApi, reload);
  useHealthEvents(['webtask'], (_k, h) => setValue((rows) => withHealth(rows ?? undefined, h)));

  return (
    <>
      <PageHeader title="Web-task connections" subtitle="HTTP services that web-task actions call."
        actions={<><HelpLink /><Button component={RouterLink} to="/connections/all">All connections</Button>
          <Button variant="contained" component={RouterLink} to="/webtasks/add">Add web-task connection</Button></>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={actions.outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Web-task connections" sx={{ minWidth: 760 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>Base address</TableCell><TableCell>Authentication</TableCell>
                <TableCell>Runs through</TableCell><TableCell>Health</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((c) => (
                <TableRow key={c.id} data-testid={`webtask-${c.name}`}>
                  <TableCell>{c.name} {c.enabled === false && <Chip size="small" label="Disabled" />}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{c.baseUrl}</TableCell>
                  <TableCell>{c.authType}</TableCell>
                  <TableCell>{c.agentName || c.agentUuid || 'This server'}</TableCell>
                  <TableCell><HealthChip status={c.lastStatus} error={c.lastStatus === 'error' ? c.lastError : null} checkedAt={c.lastCheckedAt} /></TableCell>
                  <RowButtons c={c} editPath="/webtasks/edit" actions={actions} />
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={6}>No web-task connections yet.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}

function WebtaskEditor({ original }: { original: WebtaskConnection | null }) {
  const navigate = useNavigate();
  const [form, setForm] = useState<WebtaskForm>(() => webtaskFormFrom(original));
  const [result, setResult] = useState<TestResult | null>(null);
  const { outcome, setOutcome, busy, run } = useAction();
  const set = (p: Partial<WebtaskForm>) => setForm((f) => ({ ...f, ...p }));

  const save = async () => {
    if (!form.name.trim()) return setOutcome({ severity: 'error', text: 'Enter a name.' });
    const body = webtaskPayload(form, !!original);
    const ok = await run(() => (original ? webtasksApi.update(original.id, body) : webtasksApi.create(body)),
      'Connection saved.', 'Failed to save the connection.');
    if (ok) navigate('/webtasks/list');
  };
  // A stored connection is probed with its stored secrets and the editor's
  // address and agent; a new one with everything the editor holds.
  const test = async () => {
    setResult(null);
    await run(async () => setResult(original
      ? await webtasksApi.test(original.id, { baseUrl: form.baseUrl.trim(), agentUuid: form.agentUuid })
      : await webtasksApi.testDraft(webtaskPayload(form, false))), '', 'The test could not be run.');
    setOutcome(null);
  };
  return (
    <>
      <PageHeader title={original ? `Edit ${original.name}` : 'Add web-task connection'} actions={<HelpLink />} />
      <OutcomeAlert outcome={outcome} />
      <Stack spacing={2} component="form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Section title="Connection">
          <TextField label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} required />
          <TextField label="Base address" value={form.baseUrl} onChange={(e) => set({ baseUrl: e.target.value })}
            placeholder="https://api.example.com/" helperText="Steps may use addresses relative to it; the test sends a GET here." />
          <TextField label="Description" value={form.description} onChange={(e) => set({ description: e.target.value })} multiline minRows={2} />
          <AgentSelect value={form.agentUuid} onChange={(agentUuid) => set({ agentUuid })} />
        </Section>
        <Section title="Authentication">
          <TextField select label="Authentication" value={form.authType} onChange={(e) => set({ authType: e.target.value as WebtaskAuthType })}>
            {WEBTASK_AUTH_TYPES.map((t) => <MenuItem key={t} value={t}>{AUTH_LABELS[t]}</MenuItem>)}
          </TextField>
          {form.authType === 'basic' && (
            <>
              <TextField label="User name" value={form.username} onChange={(e) => set({ username: e.target.value })} autoComplete="off" />
              <SecretField label="Password" secret={form.password} onChange={(password) => set({ password })} removable />
            </>
          )}
          {form.authType === 'bearer' && <SecretField label="Token" secret={form.token} onChange={(token) => set({ token })} removable />}
          {form.authType === 'header' && (
            <>
              <TextField label="Header name" value={form.headerName} onChange={(e) => set({ headerName: e.target.value })} placeholder="X-Api-Key" />
              <SecretField label="Header value" secret={form.headerValue} onChange={(headerValue) => set({ headerValue })} removable />
            </>
          )}
        </Section>
        <MonitorSection form={form} set={set} isNew={!original} />
        <EditorFooter result={result} busy={busy} onTest={() => void test()} cancelTo="/webtasks/list" />
      </Stack>
    </>
  );
}

export default function Webtasks() {
  return <EditorRoutes List={WebtaskList} Editor={WebtaskEditor} load={webtasksApi.get} />;
}
