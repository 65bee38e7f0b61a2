import { useState } from 'react';
import { Link as RouterLink, useNavigate } from 'react-router-dom';
import { Alert, Box, Button, Chip, FormControlLabel, MenuItem, Paper, Radio, RadioGroup, Stack, Switch, Table, TableBody, TableCell,
  TableContainer, TableHead, TableRow, TextField } from '@mui/material';
import { shellApi, shellFormFrom, shellPayload, type ShellConnection, type ShellForm, type ShellSecret,
  type TestResult } from '../../api/connections';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { SecretField, type SecretValue } from '../../components/SecretField';
import { useLoad } from '../../components/useLoad';
import { AgentSelect, EditorFooter, EditorRoutes, HealthChip, HelpLink, MonitorSection, RowButtons, Section, useHealthEvents,
  useRowActions, withHealth } from './common';

const target = (c: ShellConnection) =>
  c.mode === 'ssh' ? `${c.ssh_username ?? ''}@${c.host ?? ''}:${c.port ?? 22}` : 'This host';

function ShellList() {
  const { value, setValue, error, reload } = useLoad(() => shellApi.list());
  const actions = useRowActions(shellApi, reload);
  useHealthEvents(['shell'], (_k, h) => setValue((rows) => withHealth(rows ?? undefined, h)));

  return (
    <>
      <PageHeader title="Shell connections" subtitle="Where shell steps run: this host, or another one over SSH."
        actions={<><HelpLink /><Button component={RouterLink} to="/connections/all">All connections</Button>
          <Button variant="contained" component={RouterLink} to="/shell/add">Add shell connection</Button></>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={actions.outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Shell connections" sx={{ minWidth: 760 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>Mode</TableCell><TableCell>Target</TableCell><TableCell>Runs through</TableCell>
                <TableCell>Health</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((c) => (
                <TableRow key={c.id} data-testid={`shell-${c.name}`}>
                  <TableCell>{c.name} {!c.enabled && <Chip size="small" label="Disabled" />}</TableCell>
                  <TableCell>{c.mode}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{target(c)}</TableCell>
                  <TableCell>{c.agent_name || c.agent_uuid || 'This server'}</TableCell>
                  <TableCell><HealthChip status={c.lastStatus} error={c.lastError} checkedAt={c.lastCheckedAt} /></TableCell>
                  <RowButtons c={c} editPath="/shell/edit" actions={actions} />
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={6}>No shell connections yet.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}

const SECRET_LABELS: Record<ShellSecret, string> = {
  ssh_password: 'SSH password', ssh_private_key: 'Private key', ssh_key_pass: 'Key passphrase', sudo_password: 'sudo password',
};

// A secret with, for a stored one, the button that clears it on the server.
function StoredSecret({ field, secret, onChange, onClear, multiline }: { field: ShellSecret; secret: SecretValue;
  onChange: (s: SecretValue) => void; onClear?: () => void; multiline?: boolean }) {
  const isSet = secret.stored && !secret.touched;
  const clear = onClear && secret.stored
    ? <Button size="small" color="error" onClick={onClear} sx={{ alignSelf: 'flex-start' }}>Clear stored {SECRET_LABELS[field].toLowerCase()}</Button>
    : null;
  if (!multiline) {
    return <Stack spacing={0.5}><SecretField label={SECRET_LABELS[field]} secret={secret} onChange={onChange} />{clear}</Stack>;
  }
  return (
    <Stack spacing={0.5}>
      <TextField label={SECRET_LABELS[field]} multiline minRows={4} value={secret.touched ? secret.value : ''} autoComplete="off"
        placeholder={isSet ? '•••••••• (set) Paste a new key to replace it.' : '-----BEGIN OPENSSH PRIVATE KEY-----'}
        helperText={isSet ? 'A key is stored. Leave empty to keep it.' : ' '}
        onChange={(e) => onChange({ ...secret, value: e.target.value, touched: e.target.value !== '' })}
        slotProps={{ inputLabel: { shrink: true }, htmlInput: { spellCheck: false, 'data-secret-state': isSet ? 'set' : 'unset',
          style: { fontFamily: 'monospace' } } }} />
      {clear}
    </Stack>
  );
}

function KeyPair({ onKey }: { onKey: (privateKey: string) => void }) {
  const [format, setFormat] = useState<'openssh' | 'pkcs8'>('openssh');
  const [publicKey, setPublicKey] = useState('');
  const { outcome, busy, run } = useAction();
  const generate = () => run(async () => {
    const pair = await shellApi.generateKeyPair(format);
    onKey(pair.privateKey);
    setPublicKey(pair.publicKey);
  }, 'A new key pair was generated. Add the public key to the target account\'s authorized keys.', 'Failed to generate key pair');
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap', alignItems: 'center' }}>
        <TextField select size="small" label="Key format" value={format} onChange={(e) => setFormat(e.target.value as 'openssh' | 'pkcs8')}
          sx={{ minWidth: 160 }}>
          <MenuItem value="openssh">OpenSSH</MenuItem>
          <MenuItem value="pkcs8">PKCS#8</MenuItem>
        </TextField>
        <Button variant="outlined" onClick={() => void generate()} disabled={busy}>Generate key pair</Button>
      </Box>
      <OutcomeAlert outcome={outcome} />
      {publicKey && (
        <Box sx={{ display: 'flex', gap: 1, alignItems: 'flex-start' }}>
          <TextField label="Public key" value={publicKey} fullWidth multiline slotProps={{ htmlInput: { readOnly: true,
            'data-testid': 'public-key', style: { fontFamily: 'monospace', fontSize: 12 } } }} />
          <Button onClick={() => void navigator.clipboard?.writeText(publicKey)}>Copy</Button>
        </Box>
      )}
    </Box>
  );
}

function ShellEditor({ original }: { original: ShellConnection | null }) {
  const navigate = useNavigate();
  const [form, setForm] = useState<ShellForm>(() => shellFormFrom(original));
  const [result, setResult] = useState<TestResult | null>(null);
  const { outcome, setOutcome, busy, run } = useAction();
  const set = (p: Partial<ShellForm>) => setForm((f) => ({ ...f, ...p }));
  const setSecret = (k: ShellSecret) => (s: SecretValue) => setForm((f) => ({ ...f, secrets: { ...f.secrets, [k]: s } }));
  const id = original?.id ?? null;

  const clear = (k: ShellSecret) => async () => {
    if (!original || !window.confirm(`Clear the stored ${SECRET_LABELS[k].toLowerCase()}?`)) return;
    if (await run(() => shellApi.clearSecret(original.id, k), `The stored ${SECRET_LABELS[k].toLowerCase()} was cleared.`,
      'Failed to clear secret')) {
      setSecret(k)({ stored: false, value: '', touched: false });
    }
  };
  const save = async () => {
    if (!form.name.trim()) return setOutcome({ severity: 'error', text: 'Enter a name.' });
    const body = shellPayload(form, id);
    const ok = await run(() => (original ? shellApi.update(original.id, body) : shellApi.create(body)),
      'Connection saved.', 'Failed to save the connection.');
    if (ok) navigate('/shell/list');
  };
  const test = async () => {
    setResult(null);
    await run(async () => setResult(await shellApi.testDraft(shellPayload(form, id))), '', 'The test could not be run.');
    setOutcome(null);
  };
  return (
    <>
      <PageHeader title={original ? `Edit ${original.name}` : 'Add shell connection'} actions={<HelpLink />} />
      <OutcomeAlert outcome={outcome} />
      <Stack spacing={2} component="form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Section title="Connection">
          <TextField label="Name" value={form.name} onChange={(e) => set({ name: e.target.value })} required />
          <TextField label="Description" value={form.description} onChange={(e) => set({ description: e.target.value })} multiline minRows={2} />
          <RadioGroup row value={form.mode} onChange={(e) => set({ mode: e.target.value as ShellForm['mode'] })} aria-label="Mode">
            <FormControlLabel value="localhost" control={<Radio />} label="This host" />
            <FormControlLabel value="ssh" control={<Radio />} label="SSH" />
          </RadioGroup>
          <AgentSelect value={form.agentUuid} onChange={(agentUuid) => set({ agentUuid })} />
        </Section>
        {form.mode === 'ssh' && (
          <Section title="SSH">
            <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '2fr 1fr' } }}>
              <TextField label="Host" value={form.host} onChange={(e) => set({ host: e.target.value })} />
              <TextField label="Port" type="number" value={form.port} onChange={(e) => set({ port: Number(e.target.value) })} />
            </Box>
            <TextField label="User" value={form.sshUsername} onChange={(e) => set({ sshUsername: e.target.value })} />
            <TextField select label="Authentication" value={form.authMethod} onChange={(e) => set({ authMethod: e.target.value as ShellForm['authMethod'] })}>
              <MenuItem value="key">Private key</MenuItem>
              <MenuItem value="password">Password</MenuItem>
            </TextField>
            {form.authMethod === 'password' ? (
              <StoredSecret field="ssh_password" secret={form.secrets.ssh_password} onChange={setSecret('ssh_password')}
                onClear={original ? clear('ssh_password') : undefined} />
            ) : (
              <>
                <KeyPair onKey={(k) => setSecret('ssh_private_key')({ stored: form.secrets.ssh_private_key.stored, value: k, touched: true })} />
                <StoredSecret field="ssh_private_key" secret={form.secrets.ssh_private_key} onChange={setSecret('ssh_private_key')}
                  onClear={original ? clear('ssh_private_key') : undefined} multiline />
                <StoredSecret field="ssh_key_pass" secret={form.secrets.ssh_key_pass} onChange={setSecret('ssh_key_pass')}
                  onClear={original ? clear('ssh_key_pass') : undefined} />
              </>
            )}
          </Section>
        )}
        <Section title="Privileges">
          <FormControlLabel label="Run through sudo" control={<Switch checked={form.sudo} onChange={(e) => set({ sudo: e.target.checked })} />} />
          {form.sudo && (
            <StoredSecret field="sudo_password" secret={form.secrets.sudo_password} onChange={setSecret('sudo_password')}
              onClear={original ? clear('sudo_password') : undefined} />
          )}
          <TextField label="Run as user" value={form.runAsUser} onChange={(e) => set({ runAsUser: e.target.value })}
            helperText="Commands run as this user through sudo; empty: the connection's own user." />
        </Section>
        <MonitorSection form={form} set={set} isNew={!original} />
        <EditorFooter result={result} busy={busy} onTest={() => void test()} cancelTo="/shell/list" />
      </Stack>
    </>
  );
}

export default function ShellConnections() {
  return <EditorRoutes List={ShellList} Editor={ShellEditor} load={shellApi.get} />;
}
