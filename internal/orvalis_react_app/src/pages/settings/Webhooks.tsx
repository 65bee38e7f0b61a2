import { useState } from 'react';
import { Alert, Box, Button, Checkbox, Chip, Dialog, DialogActions, DialogContent, DialogTitle, FormControlLabel, FormGroup,
  FormLabel, Paper, Stack, Switch, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, TextField } from '@mui/material';
import { WEBHOOK_EVENTS, webhooksApi, type Webhook, type WebhookPayload } from '../../api/webhooks';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { SecretField, secretFrom, secretToSend, type SecretValue } from '../../components/SecretField';
import { useLoad } from '../../components/useLoad';

const splitEvents = (events: string) => events.split(',').map((e) => e.trim()).filter(Boolean);

function WebhookDialog({ hook, onClose }: { hook: Webhook | null; onClose: (saved: boolean) => void }) {
  const [name, setName] = useState(hook?.name ?? '');
  const [url, setUrl] = useState(hook?.url ?? '');
  const [events, setEvents] = useState<string[]>(hook ? splitEvents(hook.events) : ['job', 'connection', 'system', 'security']);
  const [enabled, setEnabled] = useState(hook?.enabled ?? true);
  const [secret, setSecret] = useState<SecretValue>(secretFrom(hook?.secret ?? null));
  const { outcome, setOutcome, busy, run } = useAction();
  const payload = (): WebhookPayload => ({ id: hook?.id, name, url, secret: secretToSend(secret), events: events.join(','), enabled });
  const valid = () => {
    if (!name.trim()) return setOutcome({ severity: 'error', text: 'Name is required' }), false;
    if (!/^https?:\/\//i.test(url.trim())) return setOutcome({ severity: 'error', text: 'URL must start with http:// or https://' }), false;
    return true;
  };
  const save = async () => {
    if (!valid()) return;
    const p = payload();
    if (await run(() => (hook ? webhooksApi.update(hook.id, p) : webhooksApi.create(p)), 'Webhook saved.', 'Failed to save the webhook.')) onClose(true);
  };
  const test = async () => {
    if (!valid()) return;
    await run(() => webhooksApi.test(payload()), 'Webhook test successful', 'Webhook test failed.');
  };
  return (
    <Dialog open onClose={() => onClose(false)} fullWidth maxWidth="sm" aria-labelledby="webhook-title">
      <DialogTitle id="webhook-title">{hook ? `Edit ${hook.name}` : 'Add webhook'}</DialogTitle>
      <DialogContent>
        <OutcomeAlert outcome={outcome} />
        <Stack spacing={2} sx={{ mt: 1 }}>
          <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} />
          <TextField label="URL" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://hooks.example.com/orvalis" />
          <SecretField label="Signing secret" secret={secret} onChange={setSecret} removable />
          <Box>
            <FormLabel component="legend">Notifications sent</FormLabel>
            <FormGroup row>
              {WEBHOOK_EVENTS.map((ev) => (
                <FormControlLabel key={ev} label={ev} control={<Checkbox checked={events.includes(ev)}
                  onChange={(e) => setEvents(e.target.checked ? [...events, ev] : events.filter((x) => x !== ev))} />} />
              ))}
            </FormGroup>
          </Box>
          <FormControlLabel label="Enabled" control={<Switch checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />} />
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={() => void test()} disabled={busy}>Send test</Button>
        <Box sx={{ flex: 1 }} />
        <Button onClick={() => onClose(false)}>Cancel</Button>
        <Button variant="contained" onClick={() => void save()} disabled={busy}>Save</Button>
      </DialogActions>
    </Dialog>
  );
}

export default function Webhooks() {
  const { value, error, reload } = useLoad(() => webhooksApi.list());
  const [editing, setEditing] = useState<Webhook | null | 'new'>(null);
  const { outcome, run } = useAction();
  const remove = async (h: Webhook) => {
    if (!window.confirm(`Delete the webhook ${h.name}?`)) return;
    if (await run(() => webhooksApi.remove(h.id), 'Webhook deleted.', 'Failed to delete the webhook.')) await reload();
  };
  return (
    <>
      <PageHeader title="Webhooks" subtitle="Notifications of the chosen categories are posted to these addresses, signed with their secret."
        actions={<Button variant="contained" onClick={() => setEditing('new')}>Add webhook</Button>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Webhooks" sx={{ minWidth: 760 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>URL</TableCell><TableCell>Notifications</TableCell><TableCell>Secret</TableCell><TableCell>Status</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((h) => (
                <TableRow key={h.id}>
                  <TableCell>{h.name}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{h.url}</TableCell>
                  <TableCell>{h.events}</TableCell>
                  <TableCell>{h.secret ? 'Set' : 'None'}</TableCell>
                  <TableCell>{h.enabled ? 'Enabled' : <Chip size="small" label="Disabled" />}</TableCell>
                  <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
                    <Button size="small" onClick={() => setEditing(h)}>Edit</Button>
                    <Button size="small" color="error" onClick={() => void remove(h)}>Delete</Button>
                  </TableCell>
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={6}>No webhooks.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
      {editing && <WebhookDialog hook={editing === 'new' ? null : editing} onClose={(saved) => { setEditing(null); if (saved) void reload(); }} />}
    </>
  );
}
