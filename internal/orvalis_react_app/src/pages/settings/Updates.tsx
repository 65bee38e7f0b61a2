import { useEffect, useState } from 'react';
import { Alert, Box, Button, FormControlLabel, MenuItem, Paper, Switch, Table, TableBody, TableCell, TableContainer, TableHead,
  TableRow, TextField, Typography } from '@mui/material';
import { settingsApi } from '../../api/settings';
import { agentList, updaterApi } from '../../api/updater';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { useFormatDate } from '../../shell/useFormatDate';
import { useHelp } from '../../shell/HelpDrawer';
import { SettingsCard } from './SettingsCard';

interface Policy { enabled: boolean; mode: string; windowStart: string }

function PolicyCard(props: { title: string; initial: Policy | undefined; loading: boolean; loadError: string;
  save: (p: Policy) => Promise<void> }) {
  const [p, setP] = useState<Policy>({ enabled: false, mode: 'notify', windowStart: '' });
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => { if (props.initial) setP({ ...props.initial, mode: props.initial.mode || 'notify' }); }, [props.initial]);
  const save = () => {
    if (p.windowStart && !/^([01]\d|2[0-3]):[0-5]\d$/.test(p.windowStart)) {
      setOutcome({ severity: 'error', text: 'The window start is a time as HH:MM, or empty for any time.' });
      return;
    }
    void run(() => props.save(p), `${props.title} saved.`, 'Failed to save the update policy.');
  };
  return (
    <SettingsCard title={props.title} loading={props.loading} loadError={props.loadError} outcome={outcome} busy={busy} onSave={save}>
      <FormControlLabel label="Check for updates" control={<Switch checked={p.enabled} onChange={(e) => setP({ ...p, enabled: e.target.checked })} />} />
      <TextField select label="Mode" value={p.mode} onChange={(e) => setP({ ...p, mode: e.target.value })}>
        <MenuItem value="notify">Notify only</MenuItem>
        <MenuItem value="automatic">Install automatically</MenuItem>
      </TextField>
      <TextField label="Update window start (HH:MM)" value={p.windowStart} onChange={(e) => setP({ ...p, windowStart: e.target.value })} placeholder="02:00" />
    </SettingsCard>
  );
}

export default function Updates() {
  const fmt = useFormatDate();
  const { openHelp } = useHelp();
  const status = useLoad(() => updaterApi.status());
  const policy = useLoad(() => settingsApi.updater());
  const agents = useLoad(async () => agentList(await updaterApi.agents()));
  const { outcome, busy, run } = useAction();
  const s = status.value;
  const available = s?.availableVersion?.server?.version;
  const agentAvailable = s?.availableVersion?.['orvalis-agent']?.version;
  const checked = s?.lastCheckTime && !s.lastCheckTime.startsWith('0001-') ? fmt(s.lastCheckTime) : 'never';
  return (
    <>
      <Paper variant="outlined" sx={{ p: { xs: 2, sm: 3 }, mb: 3 }} component="section" aria-label="Update status">
        <Box sx={{ display: 'flex', alignItems: 'center', mb: 1 }}>
          <Typography variant="h6" component="h2" sx={{ flex: 1 }}>Update status</Typography>
          <Button onClick={() => openHelp('updates')}>Help</Button>
        </Box>
        {status.error && <Alert severity="error" sx={{ mb: 2 }}>{status.error}</Alert>}
        <OutcomeAlert outcome={outcome} />
        <Typography>This server runs version <b data-testid="current-version">{s?.currentVersion ?? '…'}</b>.</Typography>
        <Typography>Newest server release: {available ?? 'unknown'}{agentAvailable ? `; newest agent release: ${agentAvailable}` : ''}.</Typography>
        <Typography color="text.secondary" variant="body2">Last checked: {checked}</Typography>
        <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, mt: 2 }}>
          <Button variant="outlined" disabled={busy}
            onClick={() => void run(async () => { await updaterApi.check(); await status.reload(); }, 'Checked for updates.', 'Error checking for updates')}>
            Check now
          </Button>
          <Button variant="contained" disabled={busy || !available || available === s?.currentVersion}
            onClick={() => window.confirm(`Install version ${available} and restart the server?`) &&
              void run(() => updaterApi.apply(), 'Update initiated. The server restarts when it is installed.', 'Failed to start the update.')}>
            Install update
          </Button>
        </Box>
      </Paper>
      <Box sx={{ display: 'grid', gap: 0, gridTemplateColumns: { xs: '1fr', lg: '1fr 1fr' }, columnGap: 3 }}>
        <PolicyCard title="Server updates" loading={policy.loading} loadError={policy.error} save={settingsApi.saveUpdaterApp}
          initial={policy.value && { enabled: policy.value.enabled, mode: policy.value.mode, windowStart: policy.value.windowStart }} />
        <PolicyCard title="Agent updates" loading={policy.loading} loadError={policy.error} save={settingsApi.saveUpdaterAgent}
          initial={policy.value && { enabled: policy.value.agentEnabled, mode: policy.value.agentMode, windowStart: policy.value.agentWindowStart }} />
      </Box>
      <Paper variant="outlined" sx={{ p: { xs: 2, sm: 3 } }} component="section" aria-label="Agents">
        <Typography variant="h6" component="h2" gutterBottom>Agents</Typography>
        {agents.error && <Alert severity="error">{agents.error}</Alert>}
        {agents.value && agents.value.length === 0 && <Typography color="text.secondary">No agents.</Typography>}
        {!!agents.value?.length && (
          <TableContainer>
            <Table size="small" aria-label="Agent versions" sx={{ minWidth: 560 }}>
              <TableHead><TableRow><TableCell>Agent</TableCell><TableCell>Version</TableCell><TableCell>Status</TableCell><TableCell /></TableRow></TableHead>
              <TableBody>
                {agents.value.map((a) => (
                  <TableRow key={a.uuid}>
                    <TableCell>{a.name || a.uuid}</TableCell>
                    <TableCell>{a.version || 'unknown'}</TableCell>
                    <TableCell>{a.status ?? ''}</TableCell>
                    <TableCell align="right">
                      <Button size="small" disabled={busy || !agentAvailable || a.version === agentAvailable}
                        onClick={() => void run(() => updaterApi.updateAgent(a.uuid), `Update requested for ${a.name || a.uuid}.`, 'Failed to update the agent.')}>
                        Update
                      </Button>
                    </TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          </TableContainer>
        )}
      </Paper>
    </>
  );
}
