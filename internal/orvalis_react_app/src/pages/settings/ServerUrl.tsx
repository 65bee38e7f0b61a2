import { useEffect, useState } from 'react';
import { TextField } from '@mui/material';
import { settingsApi } from '../../api/settings';
import { useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

export default function ServerUrl() {
  const { value, error, loading } = useLoad(() => settingsApi.serverUrl());
  const [url, setUrl] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => setUrl(value?.serverUrl ?? ''), [value]);
  const save = () => {
    if (url.trim() && !/^https?:\/\//i.test(url.trim())) {
      setOutcome({ severity: 'error', text: 'Server URL must start with http:// or https://' });
      return;
    }
    void run(() => settingsApi.saveServerUrl(url.trim()), 'Server URL saved.', 'Failed to save the server URL.');
  };
  return (
    <SettingsCard title="Server URL" description="The address users and agents reach this server under; links in alerts use it."
      loading={loading} loadError={error} outcome={outcome} busy={busy} onSave={save}>
      <TextField label="Server URL" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://orvalis.example.com" />
    </SettingsCard>
  );
}
