import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { debouncedChecker, VALIDATE_AFTER_MS, type Check } from './validation';

// A check whose answers the test releases in any order.
function scripted() {
  const calls: { input: string; resolve: (c: Check) => void }[] = [];
  const check = (input: string) => new Promise<Check>((resolve) => calls.push({ input, resolve }));
  return { calls, check };
}

describe('the debounced check', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('checks once typing pauses, with the latest text only', async () => {
    const { calls, check } = scripted();
    const results: (Check | null)[] = [];
    const c = debouncedChecker(check, (r) => results.push(r));
    c.update('SEL');
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS - 1);
    c.update('SELECT');
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS - 1);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((x) => x.input)).toEqual(['SELECT']);
    calls[0].resolve({ ok: false, message: 'line 1:6 syntax error' });
    await vi.runAllTimersAsync();
    expect(results.at(-1)).toEqual({ ok: false, message: 'line 1:6 syntax error' });
  });

  it('drops an answer that comes after the text changed', async () => {
    const { calls, check } = scripted();
    const results: (Check | null)[] = [];
    const c = debouncedChecker(check, (r) => results.push(r));
    c.update('SELECT FROM');
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS);
    c.update('SELECT 1');
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS);
    expect(calls.map((x) => x.input)).toEqual(['SELECT FROM', 'SELECT 1']);
    // The newer answer first, then the stale one: the stale one is dropped.
    calls[1].resolve({ ok: true, message: '' });
    await vi.runAllTimersAsync();
    calls[0].resolve({ ok: false, message: 'stale' });
    await vi.runAllTimersAsync();
    expect(results.filter(Boolean)).toEqual([{ ok: true, message: '' }]);
  });

  it('clears the verdict while a new text waits, and after cancel ignores every answer', async () => {
    const { calls, check } = scripted();
    const results: (Check | null)[] = [];
    const c = debouncedChecker(check, (r) => results.push(r));
    c.update('a');
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS);
    c.update(null);
    expect(results).toEqual([null, null]);
    await vi.advanceTimersByTimeAsync(VALIDATE_AFTER_MS);
    expect(calls).toHaveLength(1);
    c.cancel();
    calls[0].resolve({ ok: true, message: '' });
    await vi.runAllTimersAsync();
    expect(results).toEqual([null, null]);
  });

  it('shows a failed check as a verdict', async () => {
    const results: (Check | null)[] = [];
    const c = debouncedChecker(() => Promise.reject(new Error('The server cannot be reached.')), (r) => results.push(r));
    c.update('x');
    await vi.runAllTimersAsync();
    expect(results.at(-1)).toEqual({ ok: false, message: 'The server cannot be reached.' });
  });
});
