import { useEffect, useState } from 'react';
import { Alert, Box, Button, FormControlLabel, MenuItem, Switch, TextField, Typography } from '@mui/material';
import { settingsApi, type HttpsSettings, type ListenerSettings } from '../../api/settings';
import { fetchServerStatus } from '../../api/auth';
import { useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

function Listener(props: { title: string; description: string; load: () => Promise<ListenerSettings>;
  save: (b: ListenerSettings) => Promise<void> }) {
  const { value, error, loading } = useLoad(props.load);
  const [f, setF] = useState<ListenerSettings>({ enabled: true, port: '' });
  const { outcome, busy, run } = useAction();
  useEffect(() => { if (value) setF({ enabled: !!value.enabled, port: String(value.port ?? '') }); }, [value]);
  return (
    <SettingsCard title={props.title} description={props.description} loading={loading} loadError={error} outcome={outcome} busy={busy}
      onSave={() => void run(() => props.save(f), `${props.title} saved. Restart the network to apply it.`, 'Failed to save.')}>
      <FormControlLabel control={<Switch checked={f.enabled} onChange={(e) => setF({ ...f, enabled: e.target.checked })} />} label="Enabled" />
      <TextField label="Port" value={f.port} onChange={(e) => setF({ ...f, port: e.target.value })} inputMode="numeric" />
    </SettingsCard>
  );
}

function HttpsListener() {
  const { value, error, loading, reload } = useLoad(() => settingsApi.https());
  const [f, setF] = useState<Omit<HttpsSettings, 'certInfo'>>({ enabled: true, port: '', mode: 'selfsigned', certFileName: '', keyFileName: '' });
  const [cert, setCert] = useState<File | null>(null);
  const [key, setKey] = useState<File | null>(null);
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => {
    if (value) setF({ enabled: !!value.enabled, port: String(value.port ?? ''), mode: value.mode || 'selfsigned',
      certFileName: value.certFileName ?? '', keyFileName: value.keyFileName ?? '' });
  }, [value]);
  const upload = async () => {
    if (!cert || !key) return setOutcome({ severity: 'error', text: 'Choose both a certificate and a private key file.' });
    if (await run(() => settingsApi.uploadPair(cert, key), 'Certificate and key uploaded. Restart the network to use them.',
      'Failed to upload the certificate.')) {
      setCert(null);
      setKey(null);
      await reload();
    }
  };
  const remove = async () => {
    if (!window.confirm('Remove the uploaded certificate and key? HTTPS falls back to the self-signed certificate.')) return;
    if (await run(() => settingsApi.deletePair(), 'Uploaded certificate and key removed.', 'Failed to remove the certificate.')) await reload();
  };
  return (
    <SettingsCard title="HTTPS" description="The HTTPS listener of the web application and its certificate."
      loading={loading} loadError={error} outcome={outcome} busy={busy}
      onSave={() => void run(() => settingsApi.saveHttps(f), 'HTTPS saved. Restart the network to apply it.', 'Failed to save.')}>
      <FormControlLabel control={<Switch checked={f.enabled} onChange={(e) => setF({ ...f, enabled: e.target.checked })} />} label="Enabled" />
      <TextField label="Port" value={f.port} onChange={(e) => setF({ ...f, port: e.target.value })} inputMode="numeric" />
      <TextField select label="Certificate" value={f.mode} onChange={(e) => setF({ ...f, mode: e.target.value })}>
        <MenuItem value="selfsigned">Self-signed</MenuItem>
        <MenuItem value="upload">Uploaded certificate</MenuItem>
      </TextField>
      {value?.certInfo ? (
        <Alert severity="info" data-testid="cert-info">
          <div>Subject: {value.certInfo.subject}</div>
          <div>Issuer: {value.certInfo.issuer}</div>
          <div>Valid: {value.certInfo.validity}</div>
        </Alert>
      ) : <Typography variant="body2" color="text.secondary">No certificate uploaded.</Typography>}
      <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, alignItems: 'center' }}>
        <Button variant="outlined" component="label">
          Certificate file{cert ? `: ${cert.name}` : ''}
          <input hidden type="file" accept=".pem,.crt,.cer" aria-label="Certificate file" onChange={(e) => setCert(e.target.files?.[0] ?? null)} />
        </Button>
        <Button variant="outlined" component="label">
          Key file{key ? `: ${key.name}` : ''}
          <input hidden type="file" accept=".pem,.key" aria-label="Key file" onChange={(e) => setKey(e.target.files?.[0] ?? null)} />
        </Button>
        <Button onClick={() => void upload()} disabled={busy}>Upload pair</Button>
        {(value?.certFileName || value?.keyFileName) && <Button color="error" onClick={() => void remove()} disabled={busy}>Remove uploaded pair</Button>}
      </Box>
    </SettingsCard>
  );
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

function RestartNetwork() {
  const { outcome, setOutcome, busy, run } = useAction();
  const restart = async () => {
    if (!(await run(() => settingsApi.restartNetwork(), 'Restarting the network listeners…', 'Failed to restart the network.'))) return;
    // The listeners go down and come back; reload once this page's one answers.
    await wait(1500);
    for (let i = 0; i < 40; i++) {
      try {
        await fetchServerStatus();
        window.location.reload();
        return;
      } catch {
        await wait(500);
      }
    }
    setOutcome({ severity: 'error', text: 'The server did not come back on this address. Open it under its new address.' });
  };
  return (
    <SettingsCard title="Apply listener changes" description="Restarts the HTTP, HTTPS and agent listeners with the saved settings. Open pages reconnect."
      outcome={outcome} extraActions={<Button variant="contained" color="warning" onClick={() => void restart()} disabled={busy}>Restart network</Button>}>
      <></>
    </SettingsCard>
  );
}

export default function Https() {
  return (
    <>
      <Listener title="HTTP" description="The plain HTTP listener." load={settingsApi.http} save={settingsApi.saveHttp} />
      <HttpsListener />
      <Listener title="Agent listener" description="The TLS listener remote agents connect to." load={settingsApi.agent} save={settingsApi.saveAgent} />
      <RestartNetwork />
    </>
  );
}
