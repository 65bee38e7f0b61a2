import type { NotificationItem } from '../api/types';

// The header bell: the newest notifications and the unseen count, kept up to
// date from the live "notification" events.

export const BELL_LIMIT = 20;

export interface BellState {
  items: NotificationItem[];
  unseenCount: number;
  // Set when an event could not be applied and the list must be reloaded.
  reload: boolean;
}

export const initialBell: BellState = { items: [], unseenCount: 0, reload: false };

export type BellAction =
  | { type: 'loaded'; items: NotificationItem[]; unseenCount: number }
  | { type: 'event'; data: unknown }
  | { type: 'markedSeen'; ids: number[] };

function upsert(items: NotificationItem[], item: NotificationItem): NotificationItem[] {
  const at = items.findIndex((i) => i.id === item.id);
  if (at >= 0) return items.map((i, n) => (n === at ? { ...i, ...item } : i));
  return [item, ...items].slice(0, BELL_LIMIT);
}

function isItem(v: unknown): v is NotificationItem {
  return !!v && typeof v === 'object' && typeof (v as NotificationItem).id === 'number';
}

export function bellReducer(state: BellState, action: BellAction): BellState {
  switch (action.type) {
    case 'loaded':
      return { items: action.items.slice(0, BELL_LIMIT), unseenCount: Math.max(0, action.unseenCount), reload: false };
    case 'markedSeen': {
      const ids = new Set(action.ids);
      const newlySeen = state.items.filter((i) => ids.has(i.id) && !i.seen).length;
      return {
        ...state,
        items: state.items.map((i) => (ids.has(i.id) ? { ...i, seen: true } : i)),
        unseenCount: Math.max(0, state.unseenCount - newlySeen),
      };
    }
    case 'event': {
      const d = (action.data && typeof action.data === 'object' ? action.data : {}) as Record<string, unknown>;
      let next = state;
      if (isItem(d.item)) next = { ...next, items: upsert(next.items, d.item) };
      if (typeof d.unseenCount === 'number') return { ...next, unseenCount: Math.max(0, d.unseenCount) };
      if (typeof d.unseenDelta === 'number') return { ...next, unseenCount: Math.max(0, next.unseenCount + d.unseenDelta) };
      // Neither a count nor a delta: only a fresh load tells the count.
      return { ...next, reload: true };
    }
  }
}
