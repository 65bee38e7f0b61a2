import { useEffect, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { Alert, Box, Button, Link, Stack, TextField, Typography } from '@mui/material';
import { CenteredCard } from '../../components/StateScreens';
import { login } from '../../api/auth';
import { useSession } from '../../state/session';
import { clearSignOutReason, readSignOutReason } from '../../state/clientState';

export default function SignIn() {
  const { completeSignIn } = useSession();
  const navigate = useNavigate();
  // A forced sign-out's reason is shown once: kept while the screen is
  // open, removed from storage as it opens.
  const [reason] = useState(readSignOutReason);
  useEffect(clearSignOutReason, []);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!email.trim() || !password.trim()) {
      setError('Enter email and password.');
      return;
    }
    setBusy(true);
    setError('');
    try {
      if (!(await login(email.trim(), password))) throw new Error('not signed in');
      const user = await completeSignIn();
      navigate(user?.forcePasswordChange ? '/user/profile?forceChange=1' : '/', { replace: true });
    } catch {
      setError('Invalid credentials.');
      setBusy(false);
    }
  };

  return (
    <CenteredCard>
      <Typography variant="h6" component="h1" gutterBottom>
        Sign in
      </Typography>
      <Box component="form" onSubmit={submit} noValidate>
        <Stack spacing={2}>
          {reason && <Alert severity="info">{reason}</Alert>}
          {error && <Alert severity="error">{error}</Alert>}
          <TextField label="Email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
          <TextField label="Password" type="password" autoComplete="current-password" value={password}
            onChange={(e) => setPassword(e.target.value)} />
          <Button type="submit" variant="contained" disabled={busy}>
            Sign in
          </Button>
          <Typography variant="body2" color="text.secondary">
            Setting up or locked out? <Link href="/settings">Sign in with an admin code</Link>
          </Typography>
        </Stack>
      </Box>
    </CenteredCard>
  );
}
