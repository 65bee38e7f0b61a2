import { createContext, useContext, useEffect, useReducer, useRef, type ReactNode } from 'react';
import { checkAuth } from '../api/auth';
import { tabId } from './clientState';
import { EVENT_TYPES, initialStream, parseEventData, streamReducer, type EventType, type StreamState } from './eventStream';

type Handler = (data: unknown) => void;

interface EventsApi {
  stream: StreamState;
  // Subscribes to one event type; returns the unsubscribe function.
  subscribe: (type: EventType, handler: Handler) => () => void;
}

const EventsContext = createContext<EventsApi | null>(null);

// Reopening after the browser gave up on a stream (it does so on a non-200
// answer); network errors are retried by EventSource itself.
const REOPEN_AFTER_MS = 3_000;

export function EventsProvider(props: { enabled: boolean; onSignOut: () => void; children: ReactNode }) {
  const { enabled, onSignOut, children } = props;
  const [stream, dispatch] = useReducer(streamReducer, initialStream);
  const handlers = useRef(new Map<EventType, Set<Handler>>());
  const signOutRef = useRef(onSignOut);
  signOutRef.current = onSignOut;

  useEffect(() => {
    if (!enabled) return;
    let es: EventSource | null = null;
    let reopen: ReturnType<typeof setTimeout> | undefined;
    let closed = false;
    const open = () => {
      es = new EventSource(`/sse?uid=${encodeURIComponent(tabId())}`, { withCredentials: true });
      es.onopen = () => {
        dispatch({ type: 'open' });
        void checkAuth().then((r) => {
          if (r === 'signed-out' && !closed) signOutRef.current();
        });
      };
      es.onerror = () => {
        dispatch({ type: 'error', now: Date.now() });
        if (es && es.readyState === EventSource.CLOSED && !closed) {
          clearTimeout(reopen);
          reopen = setTimeout(open, REOPEN_AFTER_MS);
        }
      };
      for (const type of EVENT_TYPES) {
        es.addEventListener(type, (ev) => {
          const data = parseEventData((ev as MessageEvent).data);
          handlers.current.get(type)?.forEach((h) => h(data));
        });
      }
    };
    open();
    const tick = setInterval(() => dispatch({ type: 'tick', now: Date.now() }), 1_000);
    const offline = () => dispatch({ type: 'offline', now: Date.now() });
    window.addEventListener('offline', offline);
    return () => {
      closed = true;
      clearTimeout(reopen);
      clearInterval(tick);
      window.removeEventListener('offline', offline);
      es?.close();
    };
  }, [enabled]);

  useEffect(() => {
    if (stream.signOut) signOutRef.current();
  }, [stream.signOut]);

  const api = useRef<EventsApi>({
    stream,
    subscribe: (type, handler) => {
      let set = handlers.current.get(type);
      if (!set) handlers.current.set(type, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  });
  api.current = { ...api.current, stream };
  return <EventsContext.Provider value={api.current}>{children}</EventsContext.Provider>;
}

export function useEventStream(): EventsApi {
  const api = useContext(EventsContext);
  if (!api) throw new Error('useEventStream outside EventsProvider');
  return api;
}

// Calls `handler` for every event of `type` while the component is mounted.
export function useLiveEvent(type: EventType, handler: Handler): void {
  const { subscribe } = useEventStream();
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => subscribe(type, (d) => ref.current(d)), [subscribe, type]);
}
