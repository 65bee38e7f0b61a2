import { describe, expect, it } from 'vitest';
import { bellReducer, initialBell, BELL_LIMIT, type BellState } from './bell';
import type { NotificationItem } from '../api/types';

const item = (id: number, subject = `n${id}`, seen = false): NotificationItem => ({
  id, subject, seen, createdAt: '2026-12-26T10:00:00Z', category: 'job', severity: 'error',
});
const loaded = (ids: number[], unseenCount: number): BellState =>
  bellReducer(initialBell, { type: 'loaded', items: ids.map((i) => item(i)), unseenCount });

describe('bell reducer', () => {
  it.each<[string, BellState, unknown, { ids: number[]; unseen: number; reload: boolean; subject1?: string }]>([
    ['a new item goes first and the delta counts it', loaded([2, 1], 2),
      { id: 3, item: item(3), unseenDelta: 1 }, { ids: [3, 2, 1], unseen: 3, reload: false }],
    ['a known item is updated in place', loaded([2, 1], 2),
      { id: 1, item: item(1, 'changed'), unseenDelta: 0, unseenCount: 2 }, { ids: [2, 1], unseen: 2, reload: false, subject1: 'changed' }],
    ['unseenCount replaces the count', loaded([1], 1), { unseenCount: 7 }, { ids: [1], unseen: 7, reload: false }],
    ['a negative delta never goes below 0', loaded([1], 1), { unseenDelta: -5 }, { ids: [1], unseen: 0, reload: false }],
    ['neither count nor delta asks for a reload', loaded([1], 1), { id: 2, item: item(2) }, { ids: [2, 1], unseen: 1, reload: true }],
    ['a text payload asks for a reload', loaded([1], 1), 'refresh', { ids: [1], unseen: 1, reload: true }],
  ])('%s', (_name, from, data, want) => {
    const next = bellReducer(from, { type: 'event', data });
    expect(next.items.map((i) => i.id)).toEqual(want.ids);
    expect(next.unseenCount).toBe(want.unseen);
    expect(next.reload).toBe(want.reload);
    if (want.subject1) expect(next.items.find((i) => i.id === 1)?.subject).toBe(want.subject1);
  });

  it(`keeps ${BELL_LIMIT} items at most, dropping the oldest`, () => {
    let s = loaded(Array.from({ length: BELL_LIMIT }, (_, i) => BELL_LIMIT - i), BELL_LIMIT);
    s = bellReducer(s, { type: 'event', data: { item: item(100), unseenDelta: 1 } });
    expect(s.items).toHaveLength(BELL_LIMIT);
    expect(s.items[0].id).toBe(100);
    expect(s.items.some((i) => i.id === 1)).toBe(false);
  });

  it('a load clears the reload mark and caps the list', () => {
    const s = bellReducer({ ...initialBell, reload: true }, {
      type: 'loaded', items: Array.from({ length: 30 }, (_, i) => item(i)), unseenCount: 30,
    });
    expect(s).toMatchObject({ reload: false, unseenCount: 30 });
    expect(s.items).toHaveLength(BELL_LIMIT);
  });

  it('marking seen lowers the count by the items that were unseen', () => {
    let s = bellReducer(initialBell, { type: 'loaded', items: [item(1), item(2, 'x', true), item(3)], unseenCount: 5 });
    s = bellReducer(s, { type: 'markedSeen', ids: [1, 2] });
    expect(s.unseenCount).toBe(4);
    expect(s.items.map((i) => i.seen)).toEqual([true, true, false]);
  });
});
