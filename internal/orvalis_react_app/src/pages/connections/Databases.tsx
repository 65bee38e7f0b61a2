import { useState } from 'react';
import { Link as RouterLink, Navigate, Route, Routes, useNavigate, useParams } from 'react-router-dom';
import { Alert, Box, Button, Chip, MenuItem, Paper, Stack, Table, TableBody, TableCell, TableContainer, TableHead, TableRow,
  TextField, Typography } from '@mui/material';
import { databasesApi, dbFormFrom, dbPayload, dbTestPayload, DB_DRIVERS, type DbConnection, type DbForm,
  type TestResult } from '../../api/connections';
import { errorText } from '../../api/client';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';
import { AgentSelect, EditorActions, HealthChip, HelpLink, MonitorSection, Section, TestOutcome, useHealthEvents,
  withHealth } from './common';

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
  const { outcome, setOutcome, run } = useAction();
  const [tested, setTested] = useState<Record<number, TestResult>>({});
  useHealthEvents(['database'], (_k, h) => setValue((rows) => withHealth(rows ?? undefined, h)));

  const test = async (c: DbConnection) => {
    try {
      const r = await databasesApi.test(c.id);
      setTested((t) => ({ ...t, [c.id]: r }));
      setOutcome({ severity: r.ok ? 'success' : 'error', text: `${c.name}: ${r.message}` });
      await reload();
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, 'The test could not be run.') });
    }
  };
  const duplicate = async (c: DbConnection) => {
    if (await run(() => databasesApi.duplicate(c.id), `Created Copy Of ${c.name}.`, 'Failed to duplicate the connection.')) await reload();
  };
  const remove = async (c: DbConnection) => {
    if (!window.confirm(`Delete the connection ${c.name}?`)) return;
    if (await run(() => databasesApi.remove(c.id), `Deleted ${c.name}.`, 'Failed to delete the connection.')) await reload();
  };
  return (
    <>
      <PageHeader title="Database connections" subtitle="Databases that SQL actions run against."
        actions={<><HelpLink /><Button component={RouterLink} to="/connections/all">All connections</Button>
          <Button variant="contained" component={RouterLink} to="/databases/add">Add database</Button></>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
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
                  <TableCell><HealthChip status={tested[c.id] ? (tested[c.id].ok ? 'ok' : 'error') : c.lastStatus}
                    error={c.lastError} checkedAt={c.lastCheckedAt} /></TableCell>
                  <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
                    <Button size="small" onClick={() => void test(c)}>Test</Button>
                    <Button size="small" component={RouterLink} to={`/databases/edit/${c.id}`}>Edit</Button>
                    <Button size="small" onClick={() => void duplicate(c)}>Duplicate</Button>
                    <Button size="small" color="error" onClick={() => void remove(c)}>Delete</Button>
                  </TableCell>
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
        <TestOutcome result={result} />
        <EditorActions>
          <Button onClick={() => void test()} disabled={busy}>Test connection</Button>
          <Box sx={{ flex: 1 }} />
          <Button component={RouterLink} to="/databases/list">Cancel</Button>
          <Button type="submit" variant="contained" disabled={busy}>Save</Button>
        </EditorActions>
      </Stack>
    </>
  );
}

function EditDatabase() {
  const id = Number(useParams().id);
  const { value, error } = useLoad(() => databasesApi.get(id), [id]);
  if (error) return <Alert severity="error">{error}</Alert>;
  if (!value) return <PageLoading />;
  return <DatabaseEditor key={value.id} original={value} />;
}

export default function Databases() {
  return (
    <Routes>
      <Route index element={<Navigate to="list" replace />} />
      <Route path="list" element={<DatabaseList />} />
      <Route path="add" element={<DatabaseEditor original={null} />} />
      <Route path="edit/:id" element={<EditDatabase />} />
      <Route path="*" element={<Typography>There is no such page.</Typography>} />
    </Routes>
  );
}
