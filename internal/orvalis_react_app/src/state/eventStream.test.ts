import { describe, expect, it } from 'vitest';
import { initialStream, streamReducer, type StreamEvent, type StreamState } from './eventStream';

const run = (events: StreamEvent[], from: StreamState = initialStream) => events.reduce(streamReducer, from);

describe('event-stream machine', () => {
  // Each row: the events after the stream first opened, then what shows.
  it.each<[string, StreamEvent[], Partial<StreamState>]>([
    ['an error starts reconnecting without a banner', [{ type: 'error', now: 1000 }],
      { phase: 'reconnecting', attempts: 1, banner: false, signOut: false }],
    ['no banner just before 5 s', [{ type: 'error', now: 1000 }, { type: 'tick', now: 5999 }], { banner: false }],
    ['the banner at 5 s', [{ type: 'error', now: 1000 }, { type: 'tick', now: 6000 }], { banner: true, phase: 'reconnecting' }],
    ['attempts count every error, time counts from the first',
      [{ type: 'error', now: 0 }, { type: 'error', now: 3000 }, { type: 'error', now: 6000 }],
      { attempts: 3, banner: true, lostSince: 0 }],
    ['disconnected at 30 s, still signed in',
      [{ type: 'error', now: 0 }, { type: 'tick', now: 30_000 }], { phase: 'disconnected', signOut: false }],
    ['the next error after that signs out',
      [{ type: 'error', now: 0 }, { type: 'tick', now: 30_000 }, { type: 'error', now: 31_000 }], { signOut: true }],
    ['an error reaching 30 s disconnects, the following one signs out',
      [{ type: 'error', now: 0 }, { type: 'error', now: 30_500 }], { phase: 'disconnected', signOut: false }],
    ['offline counts as an error',
      [{ type: 'offline', now: 0 }, { type: 'tick', now: 30_000 }, { type: 'offline', now: 30_001 }], { signOut: true }],
    ['reopening clears banner, count and clock',
      [{ type: 'error', now: 0 }, { type: 'tick', now: 29_000 }, { type: 'open' }, { type: 'error', now: 40_000 }, { type: 'tick', now: 44_000 }],
      { phase: 'reconnecting', attempts: 1, banner: false, lostSince: 40_000 }],
    ['ticks while open change nothing', [{ type: 'tick', now: 100_000 }], { phase: 'open', banner: false }],
  ])('%s', (_name, events, want) => {
    expect(run([{ type: 'open' }, ...events])).toMatchObject(want);
  });

  it('a sign-out is final', () => {
    const out = run([{ type: 'error', now: 0 }, { type: 'tick', now: 30_000 }, { type: 'error', now: 30_001 }]);
    expect(run([{ type: 'open' }], out).signOut).toBe(true);
  });
});
