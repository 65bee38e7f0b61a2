import { useEffect, useState } from 'react';
import { Box, Button, MenuItem, TextField } from '@mui/material';
import { settingsApi } from '../../api/settings';
import { useAction } from '../../components/Feedback';
import { SecretField, secretFrom, secretToSend, type SecretValue } from '../../components/SecretField';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

export default function Sms() {
  const { value, error, loading } = useLoad(() => settingsApi.sms());
  const [provider, setProvider] = useState('none');
  const [fromNumber, setFromNumber] = useState('');
  const [accountSid, setAccountSid] = useState('');
  const [token, setToken] = useState<SecretValue>(secretFrom(null));
  const [testNumber, setTestNumber] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => {
    if (!value) return;
    setProvider(value.provider || 'none');
    setFromNumber(value.fromNumber ?? '');
    setAccountSid(value.accountSid ?? '');
    setToken(secretFrom(value.authToken));
  }, [value]);
  const save = () => void run(async () => {
    await settingsApi.saveSms({ provider, fromNumber, accountSid, authToken: secretToSend(token) });
    if (token.touched && token.value) setToken({ stored: true, value: '', touched: false });
  }, 'SMS settings saved.', 'Failed to save the SMS settings.');
  const test = () => {
    if (!testNumber.trim()) return setOutcome({ severity: 'error', text: 'Test number is required' });
    void run(() => settingsApi.testSms({ fromNumber, accountSid, authToken: secretToSend(token), testNumber }),
      `Test SMS sent to ${testNumber.trim()}.`, 'SMS test failed.');
  };
  return (
    <SettingsCard title="SMS" description="The SMS provider alerts are sent through."
      loading={loading} loadError={error} outcome={outcome} busy={busy} onSave={save}>
      <TextField select label="Provider" value={provider} onChange={(e) => setProvider(e.target.value)}>
        <MenuItem value="twilio">Twilio</MenuItem>
        <MenuItem value="none">None</MenuItem>
      </TextField>
      <TextField label="From number" value={fromNumber} onChange={(e) => setFromNumber(e.target.value)} />
      <TextField label="Account SID" value={accountSid} onChange={(e) => setAccountSid(e.target.value)} autoComplete="off" />
      <SecretField label="Auth token" secret={token} onChange={setToken} />
      <Box sx={{ display: 'flex', gap: 1, alignItems: 'flex-start' }}>
        <TextField label="Test number" value={testNumber} onChange={(e) => setTestNumber(e.target.value)} />
        <Button variant="outlined" onClick={test} disabled={busy} sx={{ flex: '0 0 auto' }}>Send test SMS</Button>
      </Box>
    </SettingsCard>
  );
}
