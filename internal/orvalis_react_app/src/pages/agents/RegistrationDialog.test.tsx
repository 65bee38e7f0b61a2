import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { EventsProvider } from '../../state/events';
import { fakeServer } from '../../testing/fakeServer';
import { FakeEventSource } from '../../testing/fakeEventSource';
import { RegistrationRequests } from './RegistrationDialog';

const stream = () => FakeEventSource.all[FakeEventSource.all.length - 1];
const advance = (ms: number) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });
const emit = (type: string, data: object) => act(async () => stream().emit(type, JSON.stringify(data)));
const REQUEST = {
  requestId: 'req-1', uuid: '6f1c2d4e-0000-4000-8000-00000000abcd', name: 'edge-01', ip: '10.1.2.3', expiresAt: '2026-01-01T00:05:00Z',
  metadata: { os: 'linux', os_type: 'debian', os_version: '12', arch: 'amd64', user: '<b>svc</b>' },
};

describe('the agent registration dialog', () => {
  let server: ReturnType<typeof fakeServer>;
  beforeEach(() => {
    FakeEventSource.all = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    vi.useFakeTimers();
    server = fakeServer({
      'GET /checkauth': { status: 204 },
      'POST /agents/requests/req-1/approve': { status: 204 },
    });
    render(<EventsProvider enabled onSignOut={() => undefined}><RegistrationRequests /></EventsProvider>);
  });
  afterEach(() => vi.useRealTimers());

  it('shows the agent and counts down; the decision event of the same request closes it', async () => {
    await emit('agent_registration', REQUEST);
    const dialog = screen.getByRole('dialog', { name: 'Agent registration request' });
    for (const fact of ['edge-01', REQUEST.uuid, '10.1.2.3', 'linux', 'debian', '12', 'amd64', '<b>svc</b>']) {
      expect(dialog).toHaveTextContent(fact);
    }
    expect(screen.getByTestId('registration-countdown')).toHaveTextContent('Expires in 5:00');
    await advance(61_000);
    expect(screen.getByTestId('registration-countdown')).toHaveTextContent('Expires in 3:59');
    await emit('agent_registration_denied', { requestId: 'another', uuid: 'x', name: 'y' });
    expect(screen.queryByRole('dialog')).toBeInTheDocument();
    await emit('agent_registration_approved', { requestId: 'req-1', uuid: REQUEST.uuid, name: 'edge-01' });
    await advance(300);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(screen.queryByText(/timed out/)).not.toBeInTheDocument();
  });

  it('closes at 0 with the timed-out text', async () => {
    await emit('agent_registration', REQUEST);
    await advance(299_000);
    expect(screen.getByTestId('registration-countdown')).toHaveTextContent('Expires in 0:01');
    await advance(1_000);
    await advance(300);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(screen.getByText('Agent registration request timed out. Please try again from the agent.')).toBeInTheDocument();
  });

  it('approve posts an empty object to the request and closes', async () => {
    await emit('agent_registration', REQUEST);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Approve' })));
    await advance(300);
    expect(server.calls.filter((c) => c.method === 'POST')).toEqual([{ method: 'POST', path: '/agents/requests/req-1/approve', body: {} }]);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});
