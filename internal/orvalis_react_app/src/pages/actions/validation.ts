import { useEffect, useRef, useState } from 'react';

export const VALIDATE_AFTER_MS = 500;

export interface Check {
  ok: boolean;
  message: string;
}

// Checks the latest input once typing pauses. An answer to an older input
// is dropped, however late it comes, so the shown verdict is always the
// one of the text in the editor.
export function debouncedChecker<I>(check: (input: I) => Promise<Check>, onResult: (r: Check | null) => void,
  delay = VALIDATE_AFTER_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest = 0;
  return {
    update(input: I | null) {
      const seq = ++latest;
      clearTimeout(timer);
      onResult(null);
      if (input === null) return;
      timer = setTimeout(() => {
        check(input).then(
          (r) => { if (seq === latest) onResult(r); },
          (e: unknown) => { if (seq === latest) onResult({ ok: false, message: e instanceof Error ? e.message : 'The check failed.' }); },
        );
      }, delay);
    },
    cancel() {
      latest++;
      clearTimeout(timer);
    },
  };
}

// The verdict for `input` (null: nothing to check), checked while the
// user types.
export function useDebouncedCheck<I>(input: I | null, key: string, check: (input: I) => Promise<Check>): Check | null {
  const [result, setResult] = useState<Check | null>(null);
  const checkRef = useRef(check);
  checkRef.current = check;
  const checker = useRef<ReturnType<typeof debouncedChecker<I>> | null>(null);
  if (!checker.current) checker.current = debouncedChecker<I>((i) => checkRef.current(i), setResult);
  useEffect(() => {
    checker.current!.update(input);
    // `key` stands for the input's content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  useEffect(() => () => checker.current!.cancel(), []);
  return result;
}
