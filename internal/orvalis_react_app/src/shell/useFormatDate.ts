import { useCallback } from 'react';
import { formatDateTime } from '../lib/dates';
import { useSession } from '../state/session';

// Formats times in the signed-in user's zone and clock.
export function useFormatDate(): (value: string | number | null | undefined) => string {
  const { display } = useSession();
  return useCallback((v) => formatDateTime(v, display), [display]);
}
