import { useEffect, useState } from 'react';
import { Link as RouterLink } from 'react-router-dom';
import { Alert, Box, Button, Card, CardContent, List, ListItem, ListItemText, Paper, Typography } from '@mui/material';
import { dashboardApi } from '../../api/activity';
import { agentList, updaterApi } from '../../api/updater';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';
import { dismissNotice, isNoticeDismissed, updateNotice, type UpdateNotice } from '../../lib/updateNotice';
import { useSession } from '../../state/session';
import { useFormatDate } from '../../shell/useFormatDate';

const STATS: [string, string][] = [
  ['jobs', 'Jobs'],
  ['running', 'Running'],
  ['actions', 'Actions'],
  ['connectionsTotal', 'Connections'],
  ['connectionsOk', 'Connections OK'],
  ['connectionsError', 'Connections failing'],
  ['connectionsUnknown', 'Connections unchecked'],
  ['agentsKnown', 'Agents'],
  ['agentsOnline', 'Agents online'],
  ['agentsOffline', 'Agents offline'],
  ['agentsPending', 'Agents waiting for approval'],
];

// Administrators only: the status route is theirs.
function UpdateNoticeBanner() {
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  useEffect(() => {
    let gone = false;
    Promise.all([updaterApi.status(), updaterApi.agents().catch(() => [])]).then(
      ([status, agents]) => {
        const n = updateNotice(status, agentList(agents));
        if (!gone && n && !isNoticeDismissed(n)) setNotice(n);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!notice) return null;
  return (
    <Alert severity="info" sx={{ mb: 3 }} data-testid="update-notice"
      action={<>
        <Button component={RouterLink} to="/settings/updates" color="inherit" size="small">Updates</Button>
        <Button color="inherit" size="small" onClick={() => { dismissNotice(notice); setNotice(null); }}>Dismiss</Button>
      </>}>
      {notice.server && `Orvalis ${notice.server.available} is available (this server runs ${notice.server.current || 'an unknown version'}). `}
      {notice.agents && `${notice.agents.behind} agent(s) can be updated to ${notice.agents.available}.`}
    </Alert>
  );
}

export default function Dashboard() {
  const { isAdmin, state } = useSession();
  const fmt = useFormatDate();
  const { value, error, loading } = useLoad(() => dashboardApi.summary());
  return (
    <>
      <PageHeader title="Dashboard" subtitle={state.user?.name ? `Welcome, ${state.user.name}` : undefined} />
      {isAdmin && <UpdateNoticeBanner />}
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      {loading && !value && <PageLoading />}
      {value && (
        <>
          <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(160px, 1fr))', mb: 3 }}>
            {STATS.map(([key, label]) => (
              <Card key={key} variant="outlined">
                <CardContent>
                  <Typography variant="h4" component="div" data-testid={`stat-${key}`}>{value.stats?.[key] ?? 0}</Typography>
                  <Typography color="text.secondary" variant="body2">{label}</Typography>
                </CardContent>
              </Card>
            ))}
          </Box>
          <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', md: '1fr 1fr' } }}>
            <Paper variant="outlined" sx={{ p: 2 }}>
              <Typography variant="h6" component="h2">Upcoming runs</Typography>
              {value.upcoming.length === 0 && <Typography color="text.secondary" sx={{ mt: 1 }}>No scheduled runs.</Typography>}
              <List dense>
                {value.upcoming.map((u) => (
                  <ListItem key={`${u.id}-${u.when}`} disableGutters>
                    <ListItemText primary={u.name} secondary={fmt(u.when)} />
                  </ListItem>
                ))}
              </List>
            </Paper>
            <Paper variant="outlined" sx={{ p: 2 }}>
              <Box sx={{ display: 'flex', alignItems: 'center' }}>
                <Typography variant="h6" component="h2" sx={{ flex: 1 }}>Recent activity</Typography>
                <Button component={RouterLink} to="/activity" size="small">All activity</Button>
              </Box>
              {value.activity.length === 0 && <Typography color="text.secondary" sx={{ mt: 1 }}>Nothing yet.</Typography>}
              <List dense data-testid="dashboard-activity">
                {value.activity.map((a) => (
                  <ListItem key={a.id} disableGutters>
                    <ListItemText primary={a.text} secondary={fmt(a.when)} />
                  </ListItem>
                ))}
              </List>
            </Paper>
          </Box>
        </>
      )}
    </>
  );
}
