import type { FormEvent, ReactNode } from 'react';
import { Alert, Box, Button, Paper, Stack, Typography } from '@mui/material';
import { OutcomeAlert, type Outcome } from '../../components/Feedback';
import { PageLoading } from '../../components/StateScreens';

// The frame of a settings form: title, load state, outcome and Save.
export function SettingsCard(props: {
  title: string;
  description?: ReactNode;
  loading?: boolean;
  loadError?: string;
  outcome?: Outcome | null;
  busy?: boolean;
  onSave?: () => void;
  saveLabel?: string;
  extraActions?: ReactNode;
  children: ReactNode;
}) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onSave?.();
  };
  return (
    <Paper variant="outlined" sx={{ p: { xs: 2, sm: 3 }, mb: 3 }} component="section" aria-label={props.title}>
      <Typography variant="h6" component="h2" gutterBottom>{props.title}</Typography>
      {props.description && <Typography color="text.secondary" variant="body2" sx={{ mb: 2 }}>{props.description}</Typography>}
      {props.loadError && <Alert severity="error" sx={{ mb: 2 }}>{props.loadError}</Alert>}
      {/* A form whose values did not load is not offered: saving it would
          overwrite the stored values with blanks. */}
      {props.loading ? <PageLoading /> : props.loadError ? null : (
        <Box component="form" onSubmit={submit} noValidate>
          <OutcomeAlert outcome={props.outcome ?? null} />
          <Stack spacing={2} sx={{ maxWidth: 640 }}>{props.children}</Stack>
          {(props.onSave || props.extraActions) && (
            <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, mt: 2 }}>
              {props.onSave && <Button type="submit" variant="contained" disabled={props.busy}>{props.saveLabel ?? 'Save'}</Button>}
              {props.extraActions}
            </Box>
          )}
        </Box>
      )}
    </Paper>
  );
}
