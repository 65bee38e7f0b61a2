import { useState } from 'react';
import { Link as RouterLink, useNavigate, useParams } from 'react-router-dom';
import { Alert, Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, List, ListItem, ListItemText, Paper, Table,
  TableBody, TableCell, TableRow, Typography } from '@mui/material';
import { agentsApi, type DeletePreview } from '../../api/agents';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';
import { useHelp } from '../../shell/HelpDrawer';
import { useFormatDate } from '../../shell/useFormatDate';
import { useLiveEvent } from '../../state/events';
import { useSession } from '../../state/session';
import { useOfferedAgentVersion } from './Agents';

function DeleteDialog({ name, preview, busy, onDelete, onClose }: {
  name: string; preview: DeletePreview; busy: boolean; onDelete: (removeMappings: boolean) => void; onClose: () => void;
}) {
  const bound = preview.connections ?? [];
  return (
    <Dialog open onClose={onClose} aria-labelledby="agent-delete-title" fullWidth maxWidth="sm">
      <DialogTitle id="agent-delete-title">Delete {name}?</DialogTitle>
      <DialogContent>
        {bound.length === 0 ? (
          <Typography>No connection runs through this agent.</Typography>
        ) : (
          <>
            <Typography>
              {bound.length === 1 ? 'One connection runs' : `${bound.length} connections run`} through this agent. Deleting it
              unbinds them; they then run on the server itself.
            </Typography>
            <List dense aria-label="Bound connections">
              {bound.map((c) => (
                <ListItem key={`${c.type}-${c.id}`}><ListItemText primary={c.name} secondary={c.type} /></ListItem>
              ))}
            </List>
          </>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose}>Cancel</Button>
        <Button color="error" variant="contained" disabled={busy} onClick={() => onDelete(bound.length > 0)}>
          {bound.length > 0 ? 'Delete and unbind' : 'Delete'}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

export default function AgentDetail() {
  const uuid = useParams().uuid ?? '';
  const fmt = useFormatDate();
  const navigate = useNavigate();
  const { isAdmin } = useSession();
  const { openHelp } = useHelp();
  const { value: agent, error, loading, reload } = useLoad(() => agentsApi.get(uuid), [uuid]);
  const offered = useOfferedAgentVersion();
  const { outcome, busy, run } = useAction();
  const [preview, setPreview] = useState<DeletePreview | null>(null);
  const [gone, setGone] = useState(false);
  useLiveEvent('agent_deleted', (d) => {
    if (d && typeof d === 'object' && (d as { uuid?: unknown }).uuid === uuid) setGone(true);
  });

  if (loading && !agent) return <PageLoading />;
  const header = (
    <PageHeader title={agent?.name || 'Agent'} subtitle={uuid} actions={<>
      <Button onClick={() => openHelp('agents')}>Help</Button>
      <Button component={RouterLink} to="/agents">All agents</Button>
    </>} />
  );
  if (error || !agent) return <>{header}<Alert severity="error">{error || 'Agent not found.'}</Alert></>;

  const askDelete = () => void run(async () => setPreview(await agentsApi.previewDelete(uuid)), '', 'Failed to check the agent.')
    .then((ok) => { if (!ok) setPreview(null); });
  const remove = async (removeMappings: boolean) => {
    let text = '';
    const ok = await run(async () => {
      const r = await agentsApi.remove(uuid, removeMappings);
      text = `Agent deleted${r.removedMappings ? `, ${r.removedMappings} connection(s) unbound` : ''}.`;
    }, 'Agent deleted.', 'Failed to delete the agent.');
    setPreview(null);
    if (ok) navigate('/agents', { state: { notice: text } });
  };
  const m = agent.metadataJson;
  const facts: [string, string][] = [
    ['Status', agent.status], ['Version', agent.version || '—'], ['Operating system', agent.os ?? ''],
    ['System type', agent.osType ?? ''], ['System version', agent.osVersion ?? ''], ['Architecture', agent.arch ?? ''],
    ['Running as', agent.runningUser ?? ''], ['Last seen', fmt(agent.lastSeenAt)], ['Last address', agent.lastSeenIp ?? ''],
    ['Approved', fmt(agent.approvedAt)], ['Public key', agent.publicKey ?? ''],
  ];
  return (
    <>
      {header}
      {gone && <Alert severity="warning" sx={{ mb: 2 }}>This agent has been deleted.</Alert>}
      <OutcomeAlert outcome={outcome?.text ? outcome : null} />
      {isAdmin && (
        <Box sx={{ display: 'flex', gap: 1, flexWrap: 'wrap', mb: 2 }}>
          <Button variant="outlined" disabled={busy || gone}
            onClick={() => void run(() => agentsApi.update(uuid), `Update to ${offered || 'the newest version'} sent to the agent.`,
              'Failed to update the agent.')}>
            Update agent
          </Button>
          <Button variant="outlined" disabled={busy || gone}
            onClick={() => void run(() => agentsApi.restart(uuid), 'Restart sent to the agent.', 'Failed to restart the agent.')}>
            Restart agent
          </Button>
          <Button variant="outlined" disabled={busy} onClick={() => void reload()}>Refresh</Button>
          <Box sx={{ flex: 1 }} />
          <Button color="error" variant="outlined" disabled={busy || gone} onClick={askDelete}>Delete agent</Button>
        </Box>
      )}
      <Paper variant="outlined" sx={{ mb: 2 }}>
        <Table size="small" aria-label="Agent">
          <TableBody>
            {facts.map(([k, v]) => (
              <TableRow key={k}>
                <TableCell component="th" scope="row" sx={{ width: { xs: 120, sm: 200 } }}>{k}</TableCell>
                <TableCell sx={{ overflowWrap: 'anywhere' }}>{v}</TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      </Paper>
      {m && (
        <Paper variant="outlined" sx={{ p: 2 }}>
          <Typography variant="subtitle1" component="h2" gutterBottom>Reported details</Typography>
          <Box component="pre" sx={{ m: 0, fontSize: '0.8rem', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
            {JSON.stringify(m, null, 2)}
          </Box>
        </Paper>
      )}
      {preview && <DeleteDialog name={agent.name || uuid} preview={preview} busy={busy} onDelete={(rm) => void remove(rm)}
        onClose={() => setPreview(null)} />}
    </>
  );
}
