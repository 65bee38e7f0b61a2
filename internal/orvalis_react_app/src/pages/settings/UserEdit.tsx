import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { Alert, Box, Button, FormControlLabel, Paper, Stack, Switch, TextField } from '@mui/material';
import { usersApi } from '../../api/users';
import { logout } from '../../api/auth';
import type { User } from '../../api/types';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';
import { isValidEmail } from '../../lib/setupChecks';
import { useSession } from '../../state/session';

const NEW: User = { id: 0, name: '', email: '', phone: '', admin: false, enabled: true, forcePasswordChange: false };

export default function UserEdit() {
  const [params] = useSearchParams();
  const id = Number(params.get('id') ?? 0) || 0;
  const navigate = useNavigate();
  const { state } = useSession();
  const { value: users, error, loading } = useLoad(() => usersApi.list());
  const [u, setU] = useState<User>(NEW);
  const [password, setPassword] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();
  const existing = id ? users?.find((x) => x.id === id) : undefined;
  useEffect(() => { if (existing) setU({ ...existing, phone: existing.phone ?? '' }); }, [existing]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (u.name.trim().length < 3) return setOutcome({ severity: 'error', text: 'Name must be at least 3 characters.' });
    if (!isValidEmail(u.email)) return setOutcome({ severity: 'error', text: 'Enter a valid email address.' });
    if (!id && password.length < 8) return setOutcome({ severity: 'error', text: 'Password must be at least 8 characters.' });
    const check = await usersApi.checkEmail(u.email.trim(), id).catch(() => ({ available: true }));
    if (!check.available) return setOutcome({ severity: 'error', text: 'This email address is already in use.' });
    const body = { ...u, id: id || undefined, name: u.name.trim(), email: u.email.trim(), phone: u.phone?.trim() || null,
      ...(id ? {} : { password }) };
    const saved = await run(() => usersApi.save(body), id ? 'User saved.' : 'User created.', 'Failed to save the user.');
    if (!saved) return;
    // A change of the signed-in account ends this session on the server side.
    if (id && id === state.user?.id) {
      await logout();
      window.location.assign('/');
      return;
    }
    navigate('/settings/users');
  };

  if (loading) return <PageLoading />;
  if (id && !existing) return <Alert severity="error">{error || 'User not found.'}</Alert>;
  const set = (k: 'name' | 'email' | 'phone') => (e: { target: { value: string } }) => setU({ ...u, [k]: e.target.value });
  const flag = (k: 'admin' | 'enabled' | 'forcePasswordChange', label: string) => (
    <FormControlLabel label={label} control={<Switch checked={!!u[k]} onChange={(e) => setU({ ...u, [k]: e.target.checked })} />} />
  );
  return (
    <>
      <PageHeader title={id ? `Edit ${existing?.name}` : 'Add user'} />
      <Paper variant="outlined" sx={{ p: { xs: 2, sm: 3 } }} component="form" onSubmit={submit} noValidate aria-label="User">
        <OutcomeAlert outcome={outcome} />
        <Stack spacing={2} sx={{ maxWidth: 560 }}>
          <TextField label="Name" value={u.name} onChange={set('name')} />
          <TextField label="Email" type="email" value={u.email} onChange={set('email')} />
          <TextField label="Phone" value={u.phone ?? ''} onChange={set('phone')} />
          {!id && <TextField label="Password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />}
          <Box>
            {flag('admin', 'Administrator')}
            {flag('enabled', 'Enabled')}
            {flag('forcePasswordChange', 'Must change password at next sign-in')}
          </Box>
          <Box sx={{ display: 'flex', gap: 1 }}>
            <Button type="submit" variant="contained" disabled={busy}>{id ? 'Save' : 'Create user'}</Button>
            <Button onClick={() => navigate('/settings/users')}>Cancel</Button>
          </Box>
        </Stack>
      </Paper>
    </>
  );
}
