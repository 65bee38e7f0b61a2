import { Chip } from '@mui/material';

const COLOURS: Record<string, 'default' | 'info' | 'success' | 'error' | 'warning'> = {
  queued: 'default', running: 'info', success: 'success', error: 'error', canceled: 'warning', warning: 'warning',
};

export function RunStatus({ status }: { status: string }) {
  return <Chip size="small" color={COLOURS[status] ?? 'default'} label={status} data-testid="run-status" />;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return '';
  if (Math.abs(ms) < 1000) return `${ms} ms`;
  const s = ms / 1000;
  if (Math.abs(s) < 60) return `${s.toFixed(1)} s`;
  const m = Math.floor(s / 60);
  return `${m} min ${Math.round(s - m * 60)} s`;
}
