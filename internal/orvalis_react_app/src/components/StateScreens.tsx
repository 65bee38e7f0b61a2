import { Box, CircularProgress, Paper, Typography } from '@mui/material';
import type { ReactNode } from 'react';

export function CenteredCard({ children, width = 420 }: { children: ReactNode; width?: number }) {
  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', alignItems: 'center', justifyContent: 'center', p: 2 }}>
      <Paper elevation={2} sx={{ p: { xs: 3, sm: 4 }, width: '100%', maxWidth: width }}>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, mb: 3 }}>
          <img src="/logo.svg" alt="" width={40} height={40} />
          <Typography variant="h5" component="div" sx={{ fontWeight: 500 }}>
            Orvalis
          </Typography>
        </Box>
        {children}
      </Paper>
    </Box>
  );
}

export function LoadingScreen() {
  return (
    <Box sx={{ minHeight: '100vh', display: 'flex', alignItems: 'center', justifyContent: 'center' }} role="status">
      <CircularProgress aria-label="Loading" />
    </Box>
  );
}

export function ErrorScreen() {
  return (
    <CenteredCard>
      <Typography variant="h6" component="h1" gutterBottom>
        Something went wrong
      </Typography>
      <Typography color="text.secondary">
        The server cannot be reached or gave an answer this page does not understand. This page tries again by itself.
      </Typography>
    </CenteredCard>
  );
}

export function SuspendedScreen() {
  return (
    <CenteredCard>
      <Typography variant="h6" component="h1" gutterBottom>
        Server Temporarily Suspended
      </Typography>
      <Typography color="text.secondary">
        An administrator has suspended this server. Administrators resume it from the command line on the server
        (orvalis unsuspendServer).
      </Typography>
    </CenteredCard>
  );
}

export function PageLoading() {
  return (
    <Box sx={{ display: 'flex', justifyContent: 'center', p: 6 }} role="status">
      <CircularProgress size={32} aria-label="Loading" />
    </Box>
  );
}
