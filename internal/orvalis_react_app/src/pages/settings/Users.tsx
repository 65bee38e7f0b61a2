import { useState } from 'react';
import { Link as RouterLink } from 'react-router-dom';
import { Alert, Button, Chip, Dialog, DialogActions, DialogContent, DialogTitle, Paper, Stack, Table, TableBody, TableCell,
  TableContainer, TableHead, TableRow, TextField } from '@mui/material';
import { usersApi } from '../../api/users';
import type { User } from '../../api/types';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useSession } from '../../state/session';
import { logout } from '../../api/auth';

function ResetPassword({ user, onClose }: { user: User; onClose: (done: boolean) => void }) {
  const [password, setPassword] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();
  const submit = async () => {
    if (password.length < 8) return setOutcome({ severity: 'error', text: 'Password must be at least 8 characters' });
    if (await run(() => usersApi.resetPassword(user.id, password), 'Password reset.', 'Failed to reset the password.')) onClose(true);
  };
  return (
    <Dialog open onClose={() => onClose(false)} aria-labelledby="reset-title" fullWidth maxWidth="xs">
      <DialogTitle id="reset-title">Reset password of {user.name}</DialogTitle>
      <DialogContent>
        <OutcomeAlert outcome={outcome} />
        <TextField label="New password" type="password" autoComplete="new-password" value={password}
          onChange={(e) => setPassword(e.target.value)} sx={{ mt: 1 }} autoFocus />
      </DialogContent>
      <DialogActions>
        <Button onClick={() => onClose(false)}>Cancel</Button>
        <Button variant="contained" onClick={() => void submit()} disabled={busy}>Reset password</Button>
      </DialogActions>
    </Dialog>
  );
}

export default function Users() {
  const { state } = useSession();
  const { value, error, reload } = useLoad(() => usersApi.list());
  const [resetting, setResetting] = useState<User | null>(null);
  const { outcome, setOutcome, run } = useAction();
  const remove = async (u: User) => {
    if (!window.confirm(`Delete the user ${u.name} (${u.email})?`)) return;
    if (await run(() => usersApi.remove(u.id), `User ${u.name} deleted.`, 'Failed to delete the user.')) await reload();
  };
  return (
    <>
      <PageHeader title="Users" actions={<Button variant="contained" component={RouterLink} to="/settings/users/edit">Add user</Button>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label="Users" sx={{ minWidth: 760 }}>
            <TableHead>
              <TableRow><TableCell>Name</TableCell><TableCell>E-mail</TableCell><TableCell>Role</TableCell><TableCell>Status</TableCell><TableCell /></TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((u) => (
                <TableRow key={u.id} data-testid={`user-${u.email}`}>
                  <TableCell>{u.name}{u.id === state.user?.id && ' (you)'}</TableCell>
                  <TableCell>{u.email}</TableCell>
                  <TableCell>{u.admin ? <Chip size="small" color="primary" label="Administrator" /> : 'User'}</TableCell>
                  <TableCell>{u.enabled ? 'Enabled' : <Chip size="small" label="Disabled" />}</TableCell>
                  <TableCell align="right">
                    <Stack direction="row" spacing={1} sx={{ justifyContent: 'flex-end' }}>
                      <Button size="small" component={RouterLink} to={`/settings/users/edit?id=${u.id}`}>Edit</Button>
                      <Button size="small" onClick={() => { setOutcome(null); setResetting(u); }}>Reset password</Button>
                      <Button size="small" color="error" onClick={() => void remove(u)}>Delete</Button>
                    </Stack>
                  </TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
      {resetting && <ResetPassword user={resetting} onClose={(done) => {
        // A reset ends every session of the account, this one too when it is ours.
        if (done && resetting.id === state.user?.id) {
          void logout().then(() => window.location.assign('/'));
          return;
        }
        if (done) setOutcome({ severity: 'success', text: `Password of ${resetting.name} reset.` });
        setResetting(null);
      }} />}
    </>
  );
}
