import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../api/client';

// Loads a value on mount (and on reload()); keeps the error text of a
// failed load.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const run = useCallback(load, deps);
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      setValue(await run());
      setError('');
    } catch (e) {
      setError(errorText(e, 'Failed to load.'));
    } finally {
      setLoading(false);
    }
  }, [run]);
  useEffect(() => void reload(), [reload]);
  return { value, setValue, error, loading, reload };
}
