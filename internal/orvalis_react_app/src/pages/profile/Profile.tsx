import { useState, type FormEvent } from 'react';
import { useSearchParams } from 'react-router-dom';
import { Alert, Box, Button, List, ListItem, ListItemText, MenuItem, Paper, Stack, TextField, Typography } from '@mui/material';
import { meApi } from '../../api/users';
import { PageHeader } from '../../components/Page';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { isValidEmail } from '../../lib/setupChecks';
import { useSession } from '../../state/session';
import { useFormatDate } from '../../shell/useFormatDate';
import { PasswordChange } from './PasswordChange';

function zones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (k: string) => string[] };
  try {
    return intl.supportedValuesOf?.('timeZone') ?? ['UTC'];
  } catch {
    return ['UTC'];
  }
}

function ProfileForm() {
  const { state, dispatch } = useSession();
  const u = state.user!;
  const [name, setName] = useState(u.name ?? '');
  const [email, setEmail] = useState(u.email ?? '');
  const [phone, setPhone] = useState(u.phone ?? '');
  const [timeZone, setTimeZone] = useState(u.timeZone ?? '');
  const [timeFormat, setTimeFormat] = useState(u.timeFormat ?? '24h');
  const { outcome, setOutcome, busy, run } = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (name.trim().length < 3) return setOutcome({ severity: 'error', text: 'Name must be at least 3 characters.' });
    if (!isValidEmail(email)) return setOutcome({ severity: 'error', text: 'Enter a valid email address.' });
    if (email.trim().toLowerCase() !== u.email.toLowerCase()) {
      const check = await meApi.checkEmail(email.trim()).catch(() => ({ available: true }));
      if (!check.available) return setOutcome({ severity: 'error', text: 'This email address is already in use.' });
    }
    await run(async () => {
      const saved = await meApi.save({ ...u, name: name.trim(), email: email.trim(), phone: phone.trim() || null,
        timeZone: timeZone || null, timeFormat });
      dispatch({ type: 'userReplaced', user: saved });
    }, 'Profile saved.', 'Failed to save the profile.');
  };

  return (
    <Box component="form" onSubmit={submit} noValidate aria-label="Profile">
      <OutcomeAlert outcome={outcome} />
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' }, maxWidth: 720 }}>
        <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} autoComplete="name" />
        <TextField label="Email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
        <TextField label="Phone" value={phone} onChange={(e) => setPhone(e.target.value)} autoComplete="tel" />
        <TextField select label="Time zone" value={timeZone} onChange={(e) => setTimeZone(e.target.value)}>
          <MenuItem value="">The browser's own</MenuItem>
          {zones().map((z) => <MenuItem key={z} value={z}>{z}</MenuItem>)}
        </TextField>
        <TextField select label="Time format" value={timeFormat} onChange={(e) => setTimeFormat(e.target.value)}>
          <MenuItem value="24h">24-hour</MenuItem>
          <MenuItem value="12h">12-hour</MenuItem>
        </TextField>
      </Box>
      <Button type="submit" variant="contained" sx={{ mt: 2 }} disabled={busy}>Save profile</Button>
    </Box>
  );
}

function OwnActivity() {
  const fmt = useFormatDate();
  const { value, error } = useLoad(() => meApi.activity(50));
  if (error) return <Alert severity="error">{error}</Alert>;
  const rows = value ?? [];
  if (!rows.length) return <Typography color="text.secondary">No activity yet.</Typography>;
  return (
    <List dense>
      {rows.map((r) => (
        <ListItem key={r.id} disableGutters>
          <ListItemText primary={r.details ? `${r.action}: ${r.details}` : r.action} secondary={fmt(r.when)}
            slotProps={{ primary: { sx: { overflowWrap: 'anywhere' } } }} />
        </ListItem>
      ))}
    </List>
  );
}

export default function Profile() {
  const { state } = useSession();
  const [params] = useSearchParams();
  const forced = params.get('forceChange') === '1' || !!state.user?.forcePasswordChange;
  const setupAdmin = state.user?.id === 0;
  return (
    <>
      <PageHeader title="My Profile" />
      {forced && <Alert severity="warning" sx={{ mb: 2 }}>You must change your password before you go on.</Alert>}
      {setupAdmin ? (
        <Alert severity="info">The setup administrator of an admin-code session has no profile.</Alert>
      ) : (
        <Stack spacing={3}>
          {!forced && state.user && <Paper variant="outlined" sx={{ p: 3 }}><Typography variant="h6" component="h2" gutterBottom>Profile</Typography><ProfileForm /></Paper>}
          <Paper variant="outlined" sx={{ p: 3 }}><Typography variant="h6" component="h2" gutterBottom>Password</Typography><PasswordChange /></Paper>
          {!forced && <Paper variant="outlined" sx={{ p: 3 }}><Typography variant="h6" component="h2" gutterBottom>My activity</Typography><OwnActivity /></Paper>}
        </Stack>
      )}
    </>
  );
}
