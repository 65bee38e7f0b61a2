import { useEffect, useState } from 'react';
import { Alert, Box, Button, Checkbox, MenuItem, Pagination, Paper, Stack, TextField, Typography } from '@mui/material';
import { listNotifications, markRemoved, markSeen } from '../../api/notifications';
import { errorText } from '../../api/client';
import { PageHeader } from '../../components/Page';
import { SeverityDot } from '../../components/Severity';
import { useLoad } from '../../components/useLoad';
import { useLiveEvent } from '../../state/events';
import { useFormatDate } from '../../shell/useFormatDate';
import { useHelp } from '../../shell/HelpDrawer';

export const PAGE_SIZE = 20;
const SEVERITIES = ['', 'error', 'warning', 'success', 'info'];
const CATEGORIES = ['', 'job', 'connection', 'system', 'security'];

function dataText(data: Record<string, unknown> | null | undefined): string {
  if (!data) return '';
  return Object.entries(data)
    .filter(([k, v]) => k !== 'output' && v !== null && typeof v !== 'object')
    .map(([k, v]) => `${k}: ${String(v)}`)
    .join(' · ');
}

export default function Notifications() {
  const fmt = useFormatDate();
  const { openHelp } = useHelp();
  const [page, setPage] = useState(1);
  const [severity, setSeverity] = useState('');
  const [category, setCategory] = useState('');
  const [selected, setSelected] = useState<number[]>([]);
  const [failure, setFailure] = useState('');
  const { value, error, reload } = useLoad(
    () => listNotifications({ page, pageSize: PAGE_SIZE, severity, category }),
    [page, severity, category],
  );
  useLiveEvent('notification', () => void reload());

  // The unseen items on the page have now been seen.
  useEffect(() => {
    const ids = (value?.items ?? []).filter((n) => !n.seen).map((n) => n.id);
    if (ids.length) markSeen(ids).catch(() => undefined);
  }, [value]);

  const remove = async (ids: number[]) => {
    try {
      await markRemoved(ids);
      setSelected([]);
      setFailure('');
      await reload();
    } catch (e) {
      setFailure(errorText(e, 'Failed to remove notifications.'));
    }
  };
  const pages = Math.max(1, Math.ceil((value?.total ?? 0) / PAGE_SIZE));
  const items = value?.items ?? [];
  return (
    <>
      <PageHeader title="Notifications" actions={<>
        <Button onClick={() => openHelp('notifications')}>Help</Button>
        <Button color="error" disabled={!selected.length} onClick={() => void remove(selected)}>Remove selected</Button>
      </>} />
      <Stack direction={{ xs: 'column', sm: 'row' }} spacing={2} sx={{ mb: 2 }}>
        <TextField select label="Severity" value={severity} onChange={(e) => { setSeverity(e.target.value); setPage(1); }} sx={{ maxWidth: { sm: 200 } }}>
          {SEVERITIES.map((s) => <MenuItem key={s} value={s}>{s || 'All'}</MenuItem>)}
        </TextField>
        <TextField select label="Category" value={category} onChange={(e) => { setCategory(e.target.value); setPage(1); }} sx={{ maxWidth: { sm: 200 } }}>
          {CATEGORIES.map((s) => <MenuItem key={s} value={s}>{s || 'All'}</MenuItem>)}
        </TextField>
      </Stack>
      {(error || failure) && <Alert severity="error" sx={{ mb: 2 }}>{error || failure}</Alert>}
      <Paper variant="outlined">
        {value && items.length === 0 && <Typography sx={{ p: 2 }} color="text.secondary">No notifications.</Typography>}
        <Box component="ul" sx={{ listStyle: 'none', m: 0, p: 0 }} aria-label="Notifications">
          {items.map((n) => (
            <Box component="li" key={n.id} sx={{ display: 'flex', alignItems: 'flex-start', gap: 1, p: 1.5, borderBottom: 1, borderColor: 'divider' }}>
              <Checkbox size="small" sx={{ p: 0.5 }} checked={selected.includes(n.id)} slotProps={{ input: { 'aria-label': `Select ${n.subject}` } as object }}
                onChange={(e) => setSelected(e.target.checked ? [...selected, n.id] : selected.filter((i) => i !== n.id))} />
              <SeverityDot severity={n.severity} />
              <Box sx={{ flex: 1, minWidth: 0 }}>
                <Typography sx={{ fontWeight: n.seen ? 400 : 600, overflowWrap: 'anywhere' }}>{n.subject}</Typography>
                <Typography variant="body2" color="text.secondary" sx={{ overflowWrap: 'anywhere' }}>
                  {n.category} · {n.severity} · {fmt(n.createdAt)}{dataText(n.data) && ` · ${dataText(n.data)}`}
                </Typography>
              </Box>
              <Button size="small" onClick={() => void remove([n.id])}>Remove</Button>
            </Box>
          ))}
        </Box>
      </Paper>
      {pages > 1 && <Pagination sx={{ mt: 2 }} count={pages} page={page} onChange={(_e, p) => setPage(p)} />}
    </>
  );
}
