import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { EventsProvider, useEventStream, useLiveEvent } from './events';
import { fakeServer, UNAUTHENTICATED } from '../testing/fakeServer';
import { FakeEventSource } from '../testing/fakeEventSource';

function Probe({ seen }: { seen: unknown[] }) {
  const { stream } = useEventStream();
  useLiveEvent('userUpdate', (d) => seen.push(d));
  return <div data-testid="stream">{`${stream.phase} ${stream.attempts} ${stream.banner ? 'banner' : ''}`}</div>;
}

const latest = () => FakeEventSource.all[FakeEventSource.all.length - 1];

function mount(enabled = true) {
  const signOut = vi.fn();
  const seen: unknown[] = [];
  render(<EventsProvider enabled={enabled} onSignOut={signOut}><Probe seen={seen} /></EventsProvider>);
  return { signOut, seen };
}

beforeEach(() => {
  FakeEventSource.all = [];
  vi.stubGlobal('EventSource', FakeEventSource);
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });

describe('event stream', () => {
  it('opens one stream with the tab id and credentials, and checks the session on open', async () => {
    const server = fakeServer({ 'GET /checkauth': { status: 204 } });
    const { signOut } = mount();
    expect(FakeEventSource.all).toHaveLength(1);
    expect(latest().url).toMatch(/^\/sse\?uid=[\w-]+$/);
    expect(latest().init).toEqual({ withCredentials: true });
    await act(async () => latest().open());
    await advance(0);
    expect(server.paths()).toEqual(['GET /checkauth']);
    expect(signOut).not.toHaveBeenCalled();
  });

  it('a 401 from /checkauth on open signs out', async () => {
    fakeServer({ 'GET /checkauth': UNAUTHENTICATED });
    const { signOut } = mount();
    await act(async () => latest().open());
    await advance(0);
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('banner after 5 s, disconnected after 30 s, signed out at the next error', async () => {
    fakeServer({ 'GET /checkauth': { status: 204 } });
    const { signOut } = mount();
    await act(async () => latest().open());
    await act(async () => latest().fail());
    await advance(4_000);
    expect(screen.getByTestId('stream')).toHaveTextContent(/^reconnecting 1$/);
    await act(async () => latest().fail());
    await advance(1_000);
    expect(screen.getByTestId('stream')).toHaveTextContent('reconnecting 2 banner');
    await advance(25_000);
    expect(screen.getByTestId('stream')).toHaveTextContent('disconnected 2 banner');
    expect(signOut).not.toHaveBeenCalled();
    await act(async () => latest().fail());
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('offline counts as an error', async () => {
    fakeServer({ 'GET /checkauth': { status: 204 } });
    mount();
    await act(async () => latest().open());
    await act(async () => { window.dispatchEvent(new Event('offline')); });
    expect(screen.getByTestId('stream')).toHaveTextContent('reconnecting 1');
  });

  it('a stream the browser gave up on is opened again', async () => {
    fakeServer({ 'GET /checkauth': { status: 204 } });
    mount();
    await act(async () => latest().fail(true));
    expect(FakeEventSource.all).toHaveLength(1);
    await advance(3_000);
    expect(FakeEventSource.all).toHaveLength(2);
    await act(async () => latest().open());
    expect(screen.getByTestId('stream')).toHaveTextContent(/^open 0$/);
  });

  it('hands events to subscribers, parsed as JSON where possible', async () => {
    fakeServer({ 'GET /checkauth': { status: 204 } });
    const { seen } = mount();
    await act(async () => {
      latest().emit('userUpdate', '{"id":4,"name":"New"}');
      latest().emit('userUpdate', 'not json');
      latest().emit('logout', '{}');
    });
    expect(seen).toEqual([{ id: 4, name: 'New' }, 'not json']);
  });

  it('opens nothing when not enabled', () => {
    fakeServer({});
    mount(false);
    expect(FakeEventSource.all).toHaveLength(0);
  });
});
