import { useState } from 'react';
import { Link as RouterLink, useSearchParams } from 'react-router-dom';
import { Alert, Box, Button, Chip, Paper, Stack, Switch, Tab, Table, TableBody, TableCell, TableContainer, TableHead, TableRow,
  Tabs } from '@mui/material';
import { ACTION_KINDS, shellActionsApi, sqlActionsApi, webtaskActionsApi, type ActionKind } from '../../api/actions';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useHelp } from '../../shell/HelpDrawer';
import { useFormatDate } from '../../shell/useFormatDate';

interface Row {
  id: number;
  name: string;
  description: string | null;
  steps: number;
  // Web-task lists do not say whether an action is switched on.
  enabled: boolean | null;
  updatedAt: string;
  detail?: string;
}

const KINDS: Record<ActionKind, { label: string; create: string; edit: string }> = {
  database: { label: 'SQL', create: '/actions/create', edit: '/actions/edit' },
  shell: { label: 'Shell', create: '/actions/create-shell', edit: '/actions/edit-shell' },
  webtask: { label: 'Web task', create: '/actions/create-webtask', edit: '/actions/edit-webtask' },
};

const API = { database: sqlActionsApi, shell: shellActionsApi, webtask: webtaskActionsApi };

async function listOf(kind: ActionKind): Promise<Row[]> {
  if (kind === 'database') {
    return ((await sqlActionsApi.list()) ?? []).map((a) => ({ id: a.id, name: a.name, description: a.description,
      steps: a.steps?.length ?? 0, enabled: a.enabled, updatedAt: a.updatedAt, detail: a.dialect }));
  }
  if (kind === 'shell') {
    return ((await shellActionsApi.list()) ?? []).map((a) => ({ id: a.id, name: a.name, description: a.description,
      steps: a.steps?.length ?? 0, enabled: a.enabled, updatedAt: a.updatedAt }));
  }
  return ((await webtaskActionsApi.list()) ?? []).map((a) => ({ id: a.id, name: a.name, description: a.description,
    steps: a.steps?.length ?? 0, enabled: null, updatedAt: a.updatedAt }));
}

export default function ActionsList() {
  const [params, setParams] = useSearchParams();
  const kind: ActionKind = ACTION_KINDS.find((k) => k === params.get('type')) ?? 'database';
  const fmt = useFormatDate();
  const { openHelp } = useHelp();
  const { value, error, reload, setValue } = useLoad(() => listOf(kind), [kind]);
  const { outcome, setOutcome, run } = useAction();
  const [switched, setSwitched] = useState<Record<number, boolean>>({});

  const setEnabled = async (r: Row, enabled: boolean) => {
    const ok = await run(() => API[kind].setEnabled(r.id, enabled), `${r.name} ${enabled ? 'enabled' : 'disabled'}.`,
      'Failed to switch the action.');
    if (!ok) return;
    if (kind === 'webtask') setSwitched((s) => ({ ...s, [r.id]: enabled }));
    else setValue((rows) => rows?.map((x) => (x.id === r.id ? { ...x, enabled } : x)));
  };
  const remove = async (r: Row) => {
    if (!window.confirm(`Delete the action ${r.name}?`)) return;
    if (await run(() => API[kind].remove(r.id), `${r.name} deleted.`, 'Failed to delete the action.')) await reload();
  };

  return (
    <>
      <PageHeader title="Actions" subtitle="Named lists of steps that jobs run on a connection." actions={<>
        <Button onClick={() => openHelp('actions')}>Help</Button>
        <Button variant="contained" component={RouterLink} to={KINDS[kind].create}>New {KINDS[kind].label} action</Button>
      </>} />
      <Box sx={{ borderBottom: 1, borderColor: 'divider', mb: 2 }}>
        <Tabs value={kind} onChange={(_e, k: ActionKind) => { setOutcome(null); setParams({ type: k }); }} aria-label="Action kinds"
          variant="scrollable" allowScrollButtonsMobile>
          {ACTION_KINDS.map((k) => <Tab key={k} value={k} label={KINDS[k].label} />)}
        </Tabs>
      </Box>
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label={`${KINDS[kind].label} actions`} sx={{ minWidth: 720 }}>
            <TableHead>
              <TableRow>
                <TableCell>Name</TableCell><TableCell>Description</TableCell>
                {kind === 'database' && <TableCell>Dialect</TableCell>}
                <TableCell>Steps</TableCell><TableCell>Updated</TableCell><TableCell>Enabled</TableCell><TableCell />
              </TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((r) => {
                const enabled = r.enabled ?? switched[r.id];
                return (
                  <TableRow key={r.id}>
                    <TableCell sx={{ overflowWrap: 'anywhere' }}>
                      <RouterLink to={`${KINDS[kind].edit}/${r.id}`}>{r.name}</RouterLink>
                    </TableCell>
                    <TableCell sx={{ overflowWrap: 'anywhere' }}>{r.description ?? ''}</TableCell>
                    {kind === 'database' && <TableCell>{r.detail}</TableCell>}
                    <TableCell>{r.steps}</TableCell>
                    <TableCell sx={{ whiteSpace: 'nowrap' }}>{fmt(r.updatedAt)}</TableCell>
                    <TableCell>
                      {enabled === undefined ? (
                        <Stack direction="row" spacing={0.5}>
                          <Button size="small" onClick={() => void setEnabled(r, true)}>Enable</Button>
                          <Button size="small" onClick={() => void setEnabled(r, false)}>Disable</Button>
                        </Stack>
                      ) : (
                        <Switch checked={enabled} onChange={(e) => void setEnabled(r, e.target.checked)}
                          slotProps={{ input: { 'aria-label': `${r.name} enabled` } }} />
                      )}
                    </TableCell>
                    <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
                      <Button size="small" component={RouterLink} to={`${KINDS[kind].edit}/${r.id}`}>Edit</Button>
                      <Button size="small" color="error" onClick={() => void remove(r)}>Delete</Button>
                    </TableCell>
                  </TableRow>
                );
              })}
              {value && value.length === 0 && (
                <TableRow><TableCell colSpan={7}><Chip size="small" label="None yet" /> No {KINDS[kind].label} actions.</TableCell></TableRow>
              )}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}
