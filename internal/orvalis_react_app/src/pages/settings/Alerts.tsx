import { useEffect, useState } from 'react';
import { FormControlLabel, Switch, TextField } from '@mui/material';
import { settingsApi, type AlertSettings } from '../../api/settings';
import { useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

export default function Alerts() {
  const { value, error, loading } = useLoad(() => settingsApi.alerts());
  const [f, setF] = useState<AlertSettings>({ systemAlertEmails: '', systemAlertPhones: '', alertOnAgentLost: false });
  const { outcome, busy, run } = useAction();
  useEffect(() => {
    if (value) setF({ systemAlertEmails: value.systemAlertEmails ?? '', systemAlertPhones: value.systemAlertPhones ?? '',
      alertOnAgentLost: !!value.alertOnAgentLost });
  }, [value]);
  return (
    <SettingsCard title="System alerts" description="Who receives error and warning alerts by e-mail and SMS. Separate several with commas."
      loading={loading} loadError={error} outcome={outcome} busy={busy}
      onSave={() => void run(() => settingsApi.saveAlerts(f), 'Alert settings saved.', 'Failed to save the alert settings.')}>
      <TextField label="Alert e-mail addresses" value={f.systemAlertEmails} onChange={(e) => setF({ ...f, systemAlertEmails: e.target.value })}
        placeholder="ops@example.com, oncall@example.com" />
      <TextField label="Alert phone numbers" value={f.systemAlertPhones} onChange={(e) => setF({ ...f, systemAlertPhones: e.target.value })}
        placeholder="+15551234567" />
      <FormControlLabel control={<Switch checked={f.alertOnAgentLost} onChange={(e) => setF({ ...f, alertOnAgentLost: e.target.checked })} />}
        label="Alert when an agent is lost" />
    </SettingsCard>
  );
}
