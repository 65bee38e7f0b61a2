import { useEffect, useState } from 'react';
import { Box, TextField, Typography } from '@mui/material';
import { settingsApi } from '../../api/settings';
import { useAction } from '../../components/Feedback';
import { useLoad } from '../../components/useLoad';
import { SettingsCard } from './SettingsCard';

// The stored logo address is shown only as an image, and only when it is
// an http(s) or inline image address.
export function safeLogoUrl(url: string): string | null {
  const u = url.trim();
  return /^(https?:\/\/|data:image\/)/i.test(u) ? u : null;
}

export default function Branding() {
  const { value, error, loading } = useLoad(() => settingsApi.branding());
  const [brandName, setBrandName] = useState('');
  const [brandLogoUrl, setBrandLogoUrl] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => {
    setBrandName(value?.brandName ?? '');
    setBrandLogoUrl(value?.brandLogoUrl ?? '');
  }, [value]);
  const save = () => {
    if (brandLogoUrl.trim() && !safeLogoUrl(brandLogoUrl)) {
      setOutcome({ severity: 'error', text: 'The logo URL must start with http://, https:// or data:image/.' });
      return;
    }
    void run(() => settingsApi.saveBranding({ brandName, brandLogoUrl }), 'Branding saved.', 'Failed to save the branding.');
  };
  const logo = safeLogoUrl(brandLogoUrl);
  return (
    <SettingsCard title="Branding" description="The name and logo shown in reports and alerts."
      loading={loading} loadError={error} outcome={outcome} busy={busy} onSave={save}>
      <TextField label="Brand name" value={brandName} onChange={(e) => setBrandName(e.target.value)} />
      <TextField label="Logo URL" value={brandLogoUrl} onChange={(e) => setBrandLogoUrl(e.target.value)} placeholder="https://example.com/logo.png" />
      {logo && (
        <Box>
          <Typography variant="caption" color="text.secondary">Preview</Typography>
          <Box component="img" src={logo} alt="Brand logo" referrerPolicy="no-referrer" sx={{ display: 'block', maxHeight: 64, maxWidth: '100%' }} />
        </Box>
      )}
    </SettingsCard>
  );
}
