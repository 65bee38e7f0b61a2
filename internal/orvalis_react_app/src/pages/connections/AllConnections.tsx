import { useState } from 'react';
import { Link as RouterLink, Navigate, Route, Routes } from 'react-router-dom';
import { Alert, Box, Button, Chip, Link, MenuItem, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TableRow,
  TextField } from '@mui/material';
import { databasesApi, shellApi, webtasksApi, type ConnectionHealth, type ConnectionKind } from '../../api/connections';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useFormatDate } from '../../shell/useFormatDate';
import { HealthChip, HelpLink, KIND_LABELS, KIND_PATHS, useHealthEvents } from './common';

// One row of the combined list.
export interface ConnectionRow {
  kind: ConnectionKind;
  id: number;
  name: string;
  detail: string;
  enabled: boolean;
  lastStatus: string | null;
  lastError: string | null;
  lastCheckedAt: string | null;
}

async function loadAll(): Promise<{ rows: ConnectionRow[]; failed: string[] }> {
  const failed: string[] = [];
  const safe = async <T,>(kind: string, p: Promise<T[] | null>) => {
    try {
      return (await p) ?? [];
    } catch {
      failed.push(kind);
      return [];
    }
  };
  const [dbs, shells, webs] = await Promise.all([
    safe('database', databasesApi.list()), safe('shell', shellApi.list()), safe('web-task', webtasksApi.list())]);
  const rows: ConnectionRow[] = [
    ...dbs.map((c) => ({ kind: 'database' as const, id: c.id, name: c.name, detail: c.driver, enabled: c.enabled !== false,
      lastStatus: c.lastStatus, lastError: c.lastError, lastCheckedAt: c.lastCheckedAt })),
    ...shells.map((c) => ({ kind: 'shell' as const, id: c.id, name: c.name,
      detail: c.mode === 'ssh' ? `ssh ${c.ssh_username ?? ''}@${c.host ?? ''}` : 'this host', enabled: c.enabled,
      lastStatus: c.lastStatus, lastError: c.lastError, lastCheckedAt: c.lastCheckedAt })),
    ...webs.map((c) => ({ kind: 'webtask' as const, id: c.id, name: c.name, detail: c.baseUrl ?? '', enabled: c.enabled !== false,
      lastStatus: c.lastStatus, lastError: c.lastStatus === 'error' ? c.lastError : null, lastCheckedAt: c.lastCheckedAt })),
  ];
  rows.sort((a, b) => a.name.localeCompare(b.name));
  return { rows, failed };
}

export function applyHealth(rows: ConnectionRow[], h: ConnectionHealth): ConnectionRow[] {
  return rows.map((r) => (r.kind === h.kind && r.id === h.id
    ? { ...r, lastStatus: h.lastStatus, lastError: h.lastError, lastCheckedAt: h.lastCheckedAt } : r));
}

// Selects whose empty choice ("All kinds") is shown rather than left blank.
const EMPTY_SHOWN = { select: { displayEmpty: true }, inputLabel: { shrink: true } };

const STATUS_OF = (r: ConnectionRow) => (!r.enabled ? 'disabled' : r.lastStatus === 'ok' ? 'ok' : r.lastStatus === 'error' ? 'error' : 'unknown');

function All() {
  const fmt = useFormatDate();
  const { value, setValue, error } = useLoad(loadAll);
  const [kind, setKind] = useState<'' | ConnectionKind>('');
  const [status, setStatus] = useState('');
  useHealthEvents(['database', 'shell', 'webtask'], (_k, h) => setValue((v) => v && { ...v, rows: applyHealth(v.rows, h) }));
  const rows = (value?.rows ?? []).filter((r) => (!kind || r.kind === kind) && (!status || STATUS_OF(r) === status));
  return (
    <>
      <PageHeader title="Connections" subtitle="Databases, shells and web services that jobs use."
        actions={<>
          <HelpLink />
          <Button variant="outlined" component={RouterLink} to="/databases/add">Add database</Button>
          <Button variant="outlined" component={RouterLink} to="/shell/add">Add shell</Button>
          <Button variant="outlined" component={RouterLink} to="/webtasks/add">Add web task</Button>
        </>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      {value && value.failed.length > 0 && (
        <Alert severity="warning" sx={{ mb: 2 }}>Could not load the {value.failed.join(' and ')} connections.</Alert>
      )}
      <Box sx={{ display: 'flex', gap: 2, flexWrap: 'wrap', mb: 2 }}>
        <TextField select size="small" label="Kind" value={kind} onChange={(e) => setKind(e.target.value as '' | ConnectionKind)} sx={{ minWidth: 160 }}
          slotProps={EMPTY_SHOWN}>
          <MenuItem value="">All kinds</MenuItem>
          {(Object.keys(KIND_LABELS) as ConnectionKind[]).map((k) => <MenuItem key={k} value={k}>{KIND_LABELS[k]}</MenuItem>)}
        </TextField>
        <TextField select size="small" label="Status" value={status} onChange={(e) => setStatus(e.target.value)} sx={{ minWidth: 160 }}
          slotProps={EMPTY_SHOWN}>
          <MenuItem value="">Any status</MenuItem>
          <MenuItem value="ok">Healthy</MenuItem>
          <MenuItem value="error">Failing</MenuItem>
          <MenuItem value="unknown">Not checked</MenuItem>
          <MenuItem value="disabled">Disabled</MenuItem>
        </TextField>
        <Box sx={{ flex: 1 }} />
        <Button component={RouterLink} to="/databases/list">Databases</Button>
        <Button component={RouterLink} to="/shell/list">Shells</Button>
        <Button component={RouterLink} to="/webtasks/list">Web tasks</Button>
      </Box>
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="All connections" sx={{ minWidth: 640 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>Health</TableCell><TableCell>Kind</TableCell><TableCell>Details</TableCell>
                <TableCell>Last checked</TableCell></TableRow>
            </TableHead>
            <TableBody>
              {rows.map((r) => (
                <TableRow key={`${r.kind}-${r.id}`} data-testid={`connection-${r.kind}-${r.name}`}>
                  <TableCell>
                    <Link component={RouterLink} to={`${KIND_PATHS[r.kind]}/edit/${r.id}`}>{r.name}</Link>{' '}
                    {!r.enabled && <Chip size="small" label="Disabled" />}
                  </TableCell>
                  <TableCell><HealthChip status={r.lastStatus} error={r.lastError} checkedAt={r.lastCheckedAt} /></TableCell>
                  <TableCell>{KIND_LABELS[r.kind]}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{r.detail}</TableCell>
                  <TableCell>{fmt(r.lastCheckedAt)}</TableCell>
                </TableRow>
              ))}
              {value && rows.length === 0 && <TableRow><TableCell colSpan={5}>No connections match.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
    </>
  );
}

export default function AllConnections() {
  return (
    <Routes>
      <Route index element={<Navigate to="all" replace />} />
      <Route path="all" element={<All />} />
      <Route path="*" element={<Navigate to="all" replace />} />
    </Routes>
  );
}
