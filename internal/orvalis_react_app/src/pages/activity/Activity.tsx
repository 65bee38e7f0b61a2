import { useState, type FormEvent } from 'react';
import { Alert, Box, Button, ButtonGroup, Paper, Table, TableBody, TableCell, TableContainer, TableHead, TablePagination,
  TableRow, TextField } from '@mui/material';
import { activityApi, type ActivityFilters } from '../../api/activity';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useFormatDate } from '../../shell/useFormatDate';

const EMPTY: ActivityFilters = { q: '', action: '', user: '', from: '', to: '' };

// The feed compares its stored time texts with the filter values, so a
// day picked as "to" is sent as the next day to take in the whole day.
export function filtersToSend(f: ActivityFilters): ActivityFilters {
  let to = f.to;
  if (/^\d{4}-\d{2}-\d{2}$/.test(to)) {
    const d = new Date(`${to}T00:00:00Z`);
    d.setUTCDate(d.getUTCDate() + 1);
    to = d.toISOString().slice(0, 10);
  }
  return { q: f.q.trim(), action: f.action.trim(), user: f.user.trim(), from: f.from, to };
}

export default function Activity() {
  const fmt = useFormatDate();
  const [draft, setDraft] = useState<ActivityFilters>(EMPTY);
  const [filters, setFilters] = useState<ActivityFilters>(EMPTY);
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState(25);
  const { value, error } = useLoad(() => activityApi.feed(filtersToSend(filters), rows, page * rows), [filters, page, rows]);

  const apply = (e: FormEvent) => {
    e.preventDefault();
    setPage(0);
    setFilters(draft);
  };
  const exportAs = (format: 'csv' | 'html' | 'pdf') =>
    window.open(activityApi.exportUrl(format, filtersToSend(filters)), '_blank', 'noopener');
  const set = (k: keyof ActivityFilters) => (e: { target: { value: string } }) => setDraft({ ...draft, [k]: e.target.value });

  return (
    <>
      <PageHeader title="Activity" actions={
        <ButtonGroup variant="outlined" aria-label="Export">
          <Button onClick={() => exportAs('csv')}>CSV</Button>
          <Button onClick={() => exportAs('html')}>HTML</Button>
          <Button onClick={() => exportAs('pdf')}>PDF</Button>
        </ButtonGroup>} />
      <Paper variant="outlined" component="form" onSubmit={apply} sx={{ p: 2, mb: 2 }}>
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr', lg: 'minmax(180px, 2fr) repeat(2, minmax(120px, 1fr)) repeat(2, minmax(170px, 1fr)) auto' } }}>
          <TextField label="Search" value={draft.q} onChange={set('q')} />
          <TextField label="Action" value={draft.action} onChange={set('action')} />
          <TextField label="User" value={draft.user} onChange={set('user')} />
          <TextField label="From" type="date" value={draft.from} onChange={set('from')} slotProps={{ inputLabel: { shrink: true } }} />
          <TextField label="To" type="date" value={draft.to} onChange={set('to')} slotProps={{ inputLabel: { shrink: true } }} />
          <Box sx={{ display: 'flex', gap: 1 }}>
            <Button type="submit" variant="contained">Filter</Button>
            <Button onClick={() => { setDraft(EMPTY); setFilters(EMPTY); setPage(0); }}>Clear</Button>
          </Box>
        </Box>
      </Paper>
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Activity" sx={{ minWidth: 720 }}>
            <TableHead>
              <TableRow><TableCell>When</TableCell><TableCell>User</TableCell><TableCell>Action</TableCell><TableCell>Details</TableCell></TableRow>
            </TableHead>
            <TableBody>
              {(value?.items ?? []).map((i) => (
                <TableRow key={i.id}>
                  <TableCell sx={{ whiteSpace: 'nowrap' }}>{fmt(i.when)}</TableCell>
                  <TableCell>{i.user ?? ''}</TableCell>
                  <TableCell>{i.action}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{i.details ?? ''}</TableCell>
                </TableRow>
              ))}
              {value && !value.items?.length && (
                <TableRow><TableCell colSpan={4}>No activity matches.</TableCell></TableRow>
              )}
            </TableBody>
          </Table>
        </TableContainer>
        <TablePagination component="div" count={value?.total ?? 0} page={page} rowsPerPage={rows}
          rowsPerPageOptions={[10, 25, 50, 100]} onPageChange={(_e, p) => setPage(p)}
          onRowsPerPageChange={(e) => { setRows(Number(e.target.value)); setPage(0); }} />
      </Paper>
    </>
  );
}
