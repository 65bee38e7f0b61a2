import { useState } from 'react';
import { Link as RouterLink, useNavigate } from 'react-router-dom';
import { Alert, Box, Button, Chip, MenuItem, Paper, Stack, Table, TableBody, TableCell, TableContainer, TableHead, TableRow,
  TextField } from '@mui/material';
import { databasesApi, dbFormFrom, dbPayload, dbTestPayload, DB_DRIVERS, type DbConnection, type DbForm,
  type TestResult } from '../../api/connections';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { AgentSelect, EditorFooter, EditorRoutes, HealthChip, HelpLink, MonitorSection, RowButtons, Section, useHealthEvents,
  useRowActions, withHealth } from './common';

const DSN_HINTS: Record<string, string> = {
  postgres: 'postgresql://user:password@host:5432/database?sslmode=disable',
  mysql: 'mysql://user:password@host:3306/database',
  sqlite: 'file:/var/lib/data/app.db',
  mssql: 'sqlserver://user:password@host:1433?database=name',
  oracle: 'oracle://user:password@host:1521/service',
  snowflake: 'snowflake://user:password@account/database/schema?warehouse=wh',
};

function DatabaseList() {
  const { value, setValue, error, reload } = useLoad(() => databasesApi.list());
  const actions = useRowActions(databasesApi, reload);
  useHealthEvents(['database'], (_k, h) => setValue((rows) => withHealth(rows ?? undefined, h)));

  return (
    <>
      <PageHeader title="Database connections" subtitle="Databases that SQL actions run against."
        actions={<><HelpLink /><Button component={RouterLink} to="/connections/all">All connections</Button>
          <Button variant="contained" component={RouterLink} to="/databases/add">Add database</Button></>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={actions.outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Database connections" sx={{ minWidth: 820 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>Driver</TableCell><TableCell>Address</TableCell><TableCell>Runs through</TableCell>
                <TableCell>Health</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((c) => (
                <TableRow key={c.id} data-testid={`database-${c.name}`}>
                  <TableCell>
                    {c.name} {c.enabled === false && <Chip size="small" label="Disabled" />}
                  </TableCell>
                  <TableCell>{c.driver}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere', maxWidth: 320 }}>{c.maskedDsn}</TableCell>
                  <TableCell>{c.agentName || c.agentUuid || 'This server'}</TableCell>
                  <TableCell><HealthChip status={c.lastStatus}
                    error={c.lastError} checkedAt={c.lastCheckedAt} /></TableCell>
                  <RowButtons c={c} editPath="/databases/edit" actions={actions} />
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={6}>No database connections yet.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}

// The fields the server read from the stored address.
function AddressFacts({ c }: { c: DbConnection }) {
  const facts: [string, string | undefined][] = c.driver === 'sqlite'
    ? [['File', c.filePath]]
    : [['Host', c.host], ['Port', c.port], ['Database', c.database], ['User', c.username],
      ['Password', c.hasPassword ? 'stored' : undefined]];
  const shown = facts.filter(([, v]) => v !== undefined && v !== '');
  if (shown.length === 0) return null;
  return (
    <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1 }} data-testid="address-facts">
      {shown.map(([k, v]) => <Chip key={k} size="small" variant="outlined" label={`${k}: ${v}`} />)}
    </Box>
  );
}

function DatabaseEditor({ original }: { original: DbConnection | null }) {
  const navigate = useNavigate();
  const [form, setForm] = useState<DbForm>(() => dbFormFrom(original));
  const [result, setResult] = useState<TestResult | null>(null);
  const { outcome, setOutcome, busy, run } = useAction();
  const set = (p: Partial<DbForm>) => setForm((f) => ({ ...f, ...p }));

  const save = async () => {
    if (!form.name.trim()) return setOutcome({ severity: 'error', text: 'Enter a name.' });
    const { body, error } = dbPayload(form, original);
    if (!body) return setOutcome({ severity: 'error', text: error ?? '' });
    const ok = await run(() => (original ? databasesApi.update(original.id, body) : databasesApi.create(body)),
      'Connection saved.', 'Failed to save the connection.');
    if (ok) navigate('/databases/list');
  };
  const test = async () => {
    const { body, error } = dbTestPayload(form, original);
    if (!body) return setOutcome({ severity: 'error', text: error ?? '' });
    setResult(null);
    await run(async () => setResult(await databasesApi.testDraft(body)), '', 'The test could not be run.');
    setOutcome(null);
  };
  return (
    <>
      <PageHeader title={original ? `Edit ${original.name}` : 'Add database connection'} actions={<HelpLink />} />
      <OutcomeAlert outcome={outcome} />
      <Stack spacing={2} component="form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Section title="Connection">
          <TextField label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} required />
          <TextField select label="Driver" value={form.driver} onChange={(e) => set({ driver: e.target.value })}>
            {DB_DRIVERS.map((d) => <MenuItem key={d} value={d}>{d}</MenuItem>)}
          </TextField>
          <TextField label={form.driver === 'sqlite' ? 'Database file' : 'Connection address (DSN)'} value={form.dsn}
            onChange={(e) => set({ dsn: e.target.value })} placeholder={DSN_HINTS[form.driver]} autoComplete="off"
            helperText={original ? 'The stored password reads ***. Leave it so to keep the stored password, or type a new one.' : ' '}
            slotProps={{ htmlInput: { spellCheck: false } }} />
          {original && <AddressFacts c={original} />}
          <TextField label="Description" value={form.description} onChange={(e) => set({ description: e.target.value })} multiline minRows={2} />
          <AgentSelect value={form.agentUuid} onChange={(agentUuid) => set({ agentUuid })} />
        </Section>
        <MonitorSection form={form} set={set} isNew={!original} />
        <EditorFooter result={result} busy={busy} onTest={() => void test()} cancelTo="/databases/list" />
      </Stack>
    </>
  );
}

export default function Databases() {
  return <EditorRoutes List={DatabaseList} Editor={DatabaseEditor} load={databasesApi.get} />;
}
