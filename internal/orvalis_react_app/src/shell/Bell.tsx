import { useCallback, useEffect, useReducer, useState } from 'react';
import { Link as RouterLink } from 'react-router-dom';
import { Badge, Box, Button, Divider, IconButton, Menu, Tooltip, Typography } from '@mui/material';
import NotificationsIcon from '@mui/icons-material/Notifications';
import { markSeen, recentNotifications } from '../api/notifications';
import { BELL_LIMIT, bellReducer, initialBell } from '../state/bell';
import { useLiveEvent } from '../state/events';
import { useFormatDate } from './useFormatDate';
import { SeverityDot } from '../components/Severity';

export function Bell() {
  const [state, dispatch] = useReducer(bellReducer, initialBell);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const fmt = useFormatDate();

  const load = useCallback(async () => {
    try {
      const r = await recentNotifications(BELL_LIMIT);
      dispatch({ type: 'loaded', items: r?.items ?? [], unseenCount: r?.unseenCount ?? 0 });
    } catch {
      // the bell stays as it was; the next event or opening retries
    }
  }, []);

  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (state.reload) void load();
  }, [state.reload, load]);
  useLiveEvent('notification', (data) => dispatch({ type: 'event', data }));

  // What the open menu shows has been seen.
  useEffect(() => {
    if (!anchor) return;
    const ids = state.items.filter((i) => !i.seen).map((i) => i.id);
    if (ids.length === 0) return;
    markSeen(ids).then(
      () => dispatch({ type: 'markedSeen', ids }),
      () => undefined,
    );
  }, [anchor, state.items]);

  return (
    <>
      <Tooltip title="Notifications">
        <IconButton color="inherit" aria-label={`Notifications, ${state.unseenCount} unseen`} onClick={(e) => { setAnchor(e.currentTarget); void load(); }}>
          <Badge badgeContent={state.unseenCount} color="secondary" max={99} data-testid="bell-count">
            <NotificationsIcon />
          </Badge>
        </IconButton>
      </Tooltip>
      <Menu anchorEl={anchor} open={!!anchor} onClose={() => setAnchor(null)}
        slotProps={{ paper: { sx: { width: 380, maxWidth: 'calc(100vw - 24px)', maxHeight: 480 } } }}>
        <Box sx={{ px: 2, py: 1 }}>
          <Typography variant="subtitle1" component="h2">Notifications</Typography>
        </Box>
        <Divider />
        {state.items.length === 0 && (
          <Typography sx={{ px: 2, py: 2 }} color="text.secondary">No notifications.</Typography>
        )}
        <Box component="ul" sx={{ listStyle: 'none', m: 0, p: 0 }} aria-label="Recent notifications">
          {state.items.map((n) => (
            <Box component="li" key={n.id} sx={{ px: 2, py: 1, display: 'flex', gap: 1, borderBottom: 1, borderColor: 'divider' }}>
              <SeverityDot severity={n.severity} />
              <Box sx={{ minWidth: 0 }}>
                <Typography variant="body2" sx={{ fontWeight: n.seen ? 400 : 600, overflowWrap: 'anywhere' }}>{n.subject}</Typography>
                <Typography variant="caption" color="text.secondary">{n.category} · {fmt(n.createdAt)}</Typography>
              </Box>
            </Box>
          ))}
        </Box>
        <Box sx={{ px: 2, pt: 1 }}>
          <Button component={RouterLink} to="/notifications" onClick={() => setAnchor(null)} size="small">
            All notifications
          </Button>
        </Box>
      </Menu>
    </>
  );
}
