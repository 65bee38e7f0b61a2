import { useEffect, useState } from 'react';
import { Link as RouterLink, useLocation } from 'react-router-dom';
import { Alert, Button, Chip, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TableRow, Typography } from '@mui/material';
import { agentsApi } from '../../api/agents';
import { updaterApi } from '../../api/updater';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useHelp } from '../../shell/HelpDrawer';
import { useFormatDate } from '../../shell/useFormatDate';
import { useLiveEvent } from '../../state/events';
import { useSession } from '../../state/session';

// Online state changes without an event; the list refreshes itself.
const REFRESH_MS = 10_000;

export function OnlineChip({ online }: { online: boolean }) {
  return <Chip size="small" color={online ? 'success' : 'default'} label={online ? 'Online' : 'Offline'} />;
}

// The agent version the updater offers (administrators only: the status
// is theirs).
export function useOfferedAgentVersion(): string {
  const { isAdmin } = useSession();
  const [version, setVersion] = useState('');
  useEffect(() => {
    if (!isAdmin) return;
    updaterApi.status().then((s) => setVersion(s?.availableVersion?.['orvalis-agent']?.version ?? ''), () => undefined);
  }, [isAdmin]);
  return version;
}

export default function Agents() {
  const fmt = useFormatDate();
  const { openHelp } = useHelp();
  const { value, error, reload } = useLoad(() => agentsApi.list());
  const offered = useOfferedAgentVersion();
  const notice = (useLocation().state as { notice?: string } | null)?.notice;
  useLiveEvent('agent_deleted', () => void reload());
  useLiveEvent('agent_registration_approved', () => void reload());
  useEffect(() => {
    const timer = setInterval(() => void reload(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [reload]);

  return (
    <>
      <PageHeader title="Agents" subtitle="Remote agents run steps on their hosts for the connections bound to them."
        actions={<Button onClick={() => openHelp('agents')}>Help</Button>} />
      {offered && <Typography variant="body2" sx={{ mb: 2 }}>Newest agent release: {offered}</Typography>}
      {notice && <Alert severity="success" sx={{ mb: 2 }}>{notice}</Alert>}
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Agents" sx={{ minWidth: 760 }}>
            <TableHead>
              <TableRow>
                <TableCell>Name</TableCell><TableCell>State</TableCell><TableCell>Version</TableCell><TableCell>System</TableCell>
                <TableCell>Last seen</TableCell><TableCell>Address</TableCell>
              </TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((a) => (
                <TableRow key={a.uuid} data-testid={`agent-${a.uuid}`}>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>
                    <RouterLink to={`/agents/${encodeURIComponent(a.uuid)}`}>{a.name || a.uuid}</RouterLink>
                  </TableCell>
                  <TableCell><OnlineChip online={a.online} />{a.status !== 'active' && <Chip size="small" label={a.status} sx={{ ml: 0.5 }} />}</TableCell>
                  <TableCell>
                    {a.version || '—'}
                    {a.updateAvailable && <Chip size="small" color="info" label={`Update: ${a.updateAvailable}`} sx={{ ml: 0.5 }} />}
                  </TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{[a.os, a.osVersion, a.arch].filter(Boolean).join(' · ')}</TableCell>
                  <TableCell sx={{ whiteSpace: 'nowrap' }}>{fmt(a.lastSeenAt)}</TableCell>
                  <TableCell>{a.lastSeenIp ?? ''}</TableCell>
                </TableRow>
              ))}
              {value && value.length === 0 && (
                <TableRow><TableCell colSpan={6}>No agents yet. An agent asks to join when it starts; its request shows here to administrators.</TableCell></TableRow>
              )}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}
