import { useState, type FormEvent } from 'react';
import { Alert, Box, Button, Stack, TextField } from '@mui/material';
import { meApi } from '../../api/users';
import { errorText } from '../../api/client';
import { useSession } from '../../state/session';

// The own password change. The server ends every session of the account
// when it succeeds, so the page signs out.
export function PasswordChange() {
  const { signOut } = useSession();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!current || !next) return setError('Enter the current and the new password.');
    if (next.length < 8) return setError('Password must be at least 8 characters.');
    if (next !== confirm) return setError('Passwords do not match.');
    setBusy(true);
    setError('');
    try {
      await meApi.changePassword(current, next);
      await signOut('Your password was changed. Sign in with the new password.');
    } catch (err) {
      setError(errorText(err, 'Failed to change the password.'));
      setBusy(false);
    }
  };

  return (
    <Box component="form" onSubmit={submit} noValidate aria-label="Change password">
      <Stack spacing={2} sx={{ maxWidth: 420 }}>
        {error && <Alert severity="error">{error}</Alert>}
        <TextField label="Current password" type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
        <TextField label="New password" type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
        <TextField label="Confirm new password" type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
        <Box><Button type="submit" variant="contained" disabled={busy}>Change password</Button></Box>
      </Stack>
    </Box>
  );
}
