import { Alert, Box, Card, CardContent, Chip, Typography } from '@mui/material';
import { settingsApi } from '../../api/settings';
import { PageLoading } from '../../components/StateScreens';
import { useLoad } from '../../components/useLoad';

function Item({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <Card variant="outlined">
      <CardContent>
        <Typography variant="overline" color="text.secondary" component="h2">{title}</Typography>
        <Box sx={{ overflowWrap: 'anywhere' }}>{children}</Box>
      </CardContent>
    </Card>
  );
}

const OnOff = ({ on }: { on: boolean }) => <Chip size="small" color={on ? 'success' : 'default'} label={on ? 'On' : 'Off'} />;

export default function Overview() {
  const { value: s, error, loading } = useLoad(() => settingsApi.summary());
  if (error) return <Alert severity="error">{error}</Alert>;
  if (loading || !s) return <PageLoading />;
  return (
    <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', md: '1fr 1fr' } }} data-testid="settings-summary">
      <Item title="Server URL"><Typography>{s.serverUrl || 'Not set'}</Typography></Item>
      <Item title="Listeners">
        <Typography>HTTP <OnOff on={s.http.enabled} /> port {s.http.port}</Typography>
        <Typography>HTTPS <OnOff on={s.https.enabled} /> port {s.https.port}, {s.https.mode === 'selfsigned' ? 'self-signed certificate' : 'uploaded certificate'}</Typography>
        <Typography>Agents <OnOff on={s.agent.enabled} /> port {s.agent.port}</Typography>
      </Item>
      <Item title="E-mail">
        {s.email.configured
          ? <Typography>{s.email.smtpHost}:{s.email.smtpPort} from {s.email.fromEmail}</Typography>
          : <Typography color="text.secondary">Not configured</Typography>}
      </Item>
      <Item title="SMS">
        {s.sms.configured ? <Typography>{s.sms.provider} from {s.sms.fromNumber}</Typography>
          : <Typography color="text.secondary">Not configured</Typography>}
      </Item>
      <Item title="Certificate">
        {s.https.certInfo ? (
          <>
            <Typography>Subject: {s.https.certInfo.subject}</Typography>
            <Typography>Issuer: {s.https.certInfo.issuer}</Typography>
            <Typography>Valid: {s.https.certInfo.notBefore} – {s.https.certInfo.notAfter}</Typography>
          </>
        ) : <Typography color="text.secondary">No certificate uploaded</Typography>}
      </Item>
    </Box>
  );
}
