import { useRef, useState, type FormEvent } from 'react';
import { Alert, Box, Button, Dialog, DialogActions, DialogContent, DialogContentText, DialogTitle, Stack, TextField,
  Typography } from '@mui/material';
import { CenteredCard } from '../../components/StateScreens';
import { finalizeInitialization, initialize } from '../../api/auth';
import { firstSetupError, type SetupFields } from '../../lib/setupChecks';
import { useSession } from '../../state/session';

export const SIGN_OUT_DELAY_MS = 800;

const EMPTY: SetupFields = { serverUrl: '', name: '', email: '', password: '', confirm: '' };

// Where the browser goes after the setup. Switching off the listener this
// page came through leaves "/" on a closing port, so the entered address is
// used instead.
export function reloadTarget(disabled: string, serverUrl: string, pageProtocol: string): string {
  return disabled && `${disabled}:` === pageProtocol ? serverUrl : '/';
}

export default function SetupWizard() {
  const { signOut } = useSession();
  const [f, setF] = useState<SetupFields>(() => ({ ...EMPTY, serverUrl: window.location.origin }));
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);
  const [busy, setBusy] = useState(false);
  const [recommendation, setRecommendation] = useState('');
  const serverUrl = useRef('');

  const set = (k: keyof SetupFields) => (e: { target: { value: string } }) => setF({ ...f, [k]: e.target.value });

  const finish = (disabled: string) => {
    setDone(true);
    const to = reloadTarget(disabled, serverUrl.current, window.location.protocol);
    setTimeout(() => void signOut(undefined, to), SIGN_OUT_DELAY_MS);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const problem = firstSetupError(f);
    setError(problem ?? '');
    if (problem) return;
    setBusy(true);
    serverUrl.current = f.serverUrl.trim();
    try {
      const answer = await initialize({ serverUrl: serverUrl.current, name: f.name.trim(), email: f.email.trim(), password: f.password });
      const rec = answer?.recommendation ?? '';
      if (rec) setRecommendation(rec);
      else finish('');
    } catch {
      setError('Failed to complete setup.');
      setBusy(false);
    }
  };

  const decide = async (disable: string) => {
    setRecommendation('');
    try {
      await finalizeInitialization(disable);
      finish(disable === 'none' ? '' : disable);
    } catch {
      setError('Failed to complete setup.');
      setBusy(false);
    }
  };

  const other = recommendation === 'http' ? 'HTTPS' : 'HTTP';
  return (
    <CenteredCard width={520}>
      <Typography variant="h6" component="h1" gutterBottom>
        Set up Orvalis
      </Typography>
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        Enter the address users reach this server under and create the first administrator.
      </Typography>
      <Box component="form" onSubmit={submit} noValidate>
        <Stack spacing={2}>
          {error && <Alert severity="error">{error}</Alert>}
          {done && <Alert severity="success">Setup complete. Sign in with the new administrator account.</Alert>}
          <TextField label="Server URL" value={f.serverUrl} onChange={set('serverUrl')} placeholder="https://orvalis.example.com" />
          <TextField label="Admin name" value={f.name} onChange={set('name')} autoComplete="name" />
          <TextField label="Admin email" type="email" value={f.email} onChange={set('email')} autoComplete="email" />
          <TextField label="Password" type="password" value={f.password} onChange={set('password')} autoComplete="new-password" />
          <TextField label="Confirm password" type="password" value={f.confirm} onChange={set('confirm')} autoComplete="new-password" />
          <Button type="submit" variant="contained" disabled={busy || done}>
            Complete setup
          </Button>
        </Stack>
      </Box>
      <Dialog open={!!recommendation} aria-labelledby="recommendation-title">
        <DialogTitle id="recommendation-title">Recommended Security Optimization</DialogTitle>
        <DialogContent>
          <DialogContentText>
            Both HTTP and HTTPS were enabled for the setup. Since your server URL uses {other}, we recommend switching
            off {recommendation.toUpperCase()}.
          </DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => void decide('none')}>Keep both</Button>
          <Button variant="contained" onClick={() => void decide(recommendation)}>
            Disable {recommendation.toUpperCase()}
          </Button>
        </DialogActions>
      </Dialog>
    </CenteredCard>
  );
}
