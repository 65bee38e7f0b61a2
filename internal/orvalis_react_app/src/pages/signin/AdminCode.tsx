import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { Alert, Box, Button, Stack, TextField, Typography } from '@mui/material';
import { CenteredCard } from '../../components/StateScreens';
import { adminCodeLogin } from '../../api/auth';
import { useSession } from '../../state/session';

export default function AdminCode() {
  const { state, completeSignIn } = useSession();
  const navigate = useNavigate();
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!code.trim()) {
      setError('Enter the admin code.');
      return;
    }
    setBusy(true);
    setError('');
    try {
      if (!(await adminCodeLogin(code.trim()))) throw new Error('not signed in');
    } catch {
      setError('Invalid or expired code. Codes are valid for 10 minutes.');
      setBusy(false);
      return;
    }
    if (state.serverStatus !== 'active') {
      navigate('/settings/setup', { replace: true });
      return;
    }
    await completeSignIn();
    navigate('/', { replace: true });
  };

  return (
    <CenteredCard>
      <Typography variant="h6" component="h1" gutterBottom>
        Admin code
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        {state.serverStatus === 'uninitialized'
          ? 'This server is not set up yet. Enter the admin code it printed when it started.'
          : 'Enter an admin code made on the server with "orvalis adminCode".'}
      </Typography>
      <Box component="form" onSubmit={submit} noValidate>
        <Stack spacing={2}>
          {error && <Alert severity="error">{error}</Alert>}
          <TextField label="Admin code" value={code} onChange={(e) => setCode(e.target.value)} autoFocus
            autoComplete="one-time-code" placeholder="abcd efgh ijkl" />
          <Button type="submit" variant="contained" disabled={busy}>
            Continue
          </Button>
        </Stack>
      </Box>
    </CenteredCard>
  );
}
