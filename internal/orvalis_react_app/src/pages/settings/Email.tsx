import { useEffect, useState } from 'react';
import { Box, Button, MenuItem, TextField } from '@mui/material';
import { settingsApi, type EmailSettings } from '../../api/settings';
import { useAction } from '../../components/Feedback';
import { SecretField, secretFrom, secretToSend, type SecretValue } from '../../components/SecretField';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

type Fields = Omit<EmailSettings, 'smtpPassword'>;
const EMPTY: Fields = { smtpHost: '', smtpPort: '587', secure: 'starttls', fromName: '', fromEmail: '', smtpLogin: '' };

export default function Email() {
  const { value, error, loading } = useLoad(() => settingsApi.email());
  const [f, setF] = useState<Fields>(EMPTY);
  const [password, setPassword] = useState<SecretValue>(secretFrom(null));
  const { outcome, busy, run } = useAction();
  useEffect(() => {
    if (!value) return;
    setF({ smtpHost: value.smtpHost ?? '', smtpPort: value.smtpPort ?? '587', secure: value.secure || 'none', fromName: value.fromName ?? '',
      fromEmail: value.fromEmail ?? '', smtpLogin: value.smtpLogin ?? '' });
    setPassword(secretFrom(value.smtpPassword));
  }, [value]);
  const body = (): EmailSettings => ({ ...f, smtpPassword: secretToSend(password) });
  const set = (k: keyof Fields) => (e: { target: { value: string } }) => setF({ ...f, [k]: e.target.value });
  const save = () => void run(async () => {
    await settingsApi.saveEmail(body());
    if (password.touched && password.value) setPassword({ stored: true, value: '', touched: false });
  }, 'E-mail settings saved.', 'Failed to save the e-mail settings.');
  const test = () => void run(() => settingsApi.testEmail(body()), `Test e-mail sent to ${f.fromEmail}.`, 'SMTP test failed.');
  return (
    <SettingsCard title="E-mail" description="The SMTP server alerts are sent through. The test sends one message to the sender address."
      loading={loading} loadError={error} outcome={outcome} busy={busy} onSave={save}
      extraActions={<Button variant="outlined" onClick={test} disabled={busy}>Send test e-mail</Button>}>
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '2fr 1fr' } }}>
        <TextField label="SMTP host" value={f.smtpHost} onChange={set('smtpHost')} />
        <TextField label="SMTP port" value={f.smtpPort} onChange={set('smtpPort')} inputMode="numeric" />
      </Box>
      <TextField select label="Security" value={f.secure} onChange={set('secure')}>
        <MenuItem value="none">None</MenuItem>
        <MenuItem value="ssl">SSL/TLS</MenuItem>
        <MenuItem value="starttls">STARTTLS</MenuItem>
      </TextField>
      <TextField label="From name" value={f.fromName} onChange={set('fromName')} />
      <TextField label="From e-mail" type="email" value={f.fromEmail} onChange={set('fromEmail')} />
      <TextField label="SMTP login" value={f.smtpLogin} onChange={set('smtpLogin')} autoComplete="off" />
      <SecretField label="SMTP password" secret={password} onChange={setPassword} />
    </SettingsCard>
  );
}
