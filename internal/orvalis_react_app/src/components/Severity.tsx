import { Box } from '@mui/material';

const COLOURS: Record<string, string> = { error: '#d32f2f', warning: '#ed6c02', success: '#2e7d32', info: '#0288d1' };

export function SeverityDot({ severity }: { severity: string }) {
  return (
    <Box component="span" aria-label={severity} title={severity}
      sx={{ mt: '6px', flex: '0 0 auto', width: 10, height: 10, borderRadius: '50%', bgcolor: COLOURS[severity] ?? 'grey.500' }} />
  );
}
