import { useCallback, useState } from 'react';
import { Alert } from '@mui/material';
import { errorText } from '../api/client';

export interface Outcome {
  severity: 'success' | 'error' | 'info';
  text: string;
}

// One line telling how the last action went.
export function OutcomeAlert({ outcome }: { outcome: Outcome | null }) {
  if (!outcome) return null;
  return (
    <Alert severity={outcome.severity} sx={{ mb: 2 }} role={outcome.severity === 'error' ? 'alert' : 'status'}>
      {outcome.text}
    </Alert>
  );
}

// Runs an action and records its outcome; returns whether it succeeded.
export function useAction() {
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (action: () => Promise<unknown>, success: string, failure: string): Promise<boolean> => {
    setBusy(true);
    try {
      await action();
      setOutcome({ severity: 'success', text: success });
      return true;
    } catch (e) {
      setOutcome({ severity: 'error', text: errorText(e, failure) });
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { outcome, setOutcome, busy, run };
}
