import { useEffect, useReducer, useState } from 'react';
import { Alert, Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, Snackbar, Table, TableBody, TableCell,
  TableRow, Typography } from '@mui/material';
import { agentsApi } from '../../api/agents';
import { errorText } from '../../api/client';
import { useLiveEvent } from '../../state/events';
import { useSession } from '../../state/session';
import { countdownText, initialRegistration, registrationReducer, secondsLeft, TIMED_OUT_TEXT } from './registration';

const shown = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

export function RegistrationRequests() {
  const [state, dispatch] = useReducer(registrationReducer, initialRegistration);
  const [now, setNow] = useState(() => Date.now());
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  useLiveEvent('agent_registration', (data) => dispatch({ type: 'requested', data, now: Date.now() }));
  useLiveEvent('agent_registration_approved', (data) => dispatch({ type: 'decided', data }));
  useLiveEvent('agent_registration_denied', (data) => dispatch({ type: 'decided', data }));

  const waiting = state.pending.length > 0;
  useEffect(() => {
    if (!waiting) return;
    const tick = () => {
      const t = Date.now();
      setNow(t);
      dispatch({ type: 'tick', now: t });
    };
    tick();
    const timer = setInterval(tick, 1_000);
    return () => clearInterval(timer);
  }, [waiting]);

  const current = state.pending[0];
  useEffect(() => setFailure(''), [current?.requestId]);
  const answer = async (approve: boolean) => {
    if (!current) return;
    setBusy(true);
    try {
      await (approve ? agentsApi.approve(current.requestId) : agentsApi.deny(current.requestId));
      dispatch({ type: 'answered', requestId: current.requestId });
    } catch (e) {
      setFailure(errorText(e, approve ? 'Failed to approve the agent.' : 'Failed to deny the agent.'));
    } finally {
      setBusy(false);
    }
  };

  const m = current?.metadata ?? {};
  const facts: [string, string][] = current ? [
    ['Name', current.name], ['UUID', current.uuid], ['Address', current.ip], ['Operating system', shown(m.os)],
    ['System type', shown(m.os_type)], ['System version', shown(m.os_version)], ['Architecture', shown(m.arch)],
    ['Running as', shown(m.user)],
  ] : [];
  return (
    <>
      <Dialog open={!!current} aria-labelledby="agent-registration-title" fullWidth maxWidth="sm">
        <DialogTitle id="agent-registration-title">Agent registration request</DialogTitle>
        <DialogContent>
          <Typography variant="body2" sx={{ mb: 2 }}>
            An agent asks to join this server. Approve it only if you started it.
            {state.pending.length > 1 && ` ${state.pending.length - 1} more request(s) wait after this one.`}
          </Typography>
          {failure && <Alert severity="error" sx={{ mb: 2 }}>{failure}</Alert>}
          <Table size="small" aria-label="Agent facts">
            <TableBody>
              {facts.map(([k, v]) => (
                <TableRow key={k}>
                  <TableCell component="th" scope="row" sx={{ width: 160 }}>{k}</TableCell>
                  <TableCell sx={{ overflowWrap: 'anywhere' }}>{v}</TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
          {current && (
            <Box sx={{ mt: 2 }} role="timer" aria-live="off" data-testid="registration-countdown">
              Expires in {countdownText(secondsLeft(current, now))}
            </Box>
          )}
        </DialogContent>
        <DialogActions>
          <Button color="error" onClick={() => void answer(false)} disabled={busy}>Deny</Button>
          <Button variant="contained" onClick={() => void answer(true)} disabled={busy}>Approve</Button>
        </DialogActions>
      </Dialog>
      <Snackbar open={state.timedOut} onClose={(_e, reason) => reason !== 'clickaway' && dispatch({ type: 'dismissTimedOut' })}
        anchorOrigin={{ vertical: 'bottom', horizontal: 'center' }}>
        <Alert severity="warning" onClose={() => dispatch({ type: 'dismissTimedOut' })}>{TIMED_OUT_TEXT}</Alert>
      </Snackbar>
    </>
  );
}

// Mounted by the shell for every page; only administrators get the
// requests' events.
export function AgentRegistrationDialog() {
  const { isAdmin } = useSession();
  return isAdmin ? <RegistrationRequests /> : null;
}
