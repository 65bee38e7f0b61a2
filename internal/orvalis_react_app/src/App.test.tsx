import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { App } from './App';
import { fakeServer } from './testing/fakeServer';
import { FakeEventSource } from './testing/fakeEventSource';
import { readSignOutReason } from './state/clientState';

const latest = () => FakeEventSource.all[FakeEventSource.all.length - 1];

describe('signed-in application', () => {
  let assign: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    FakeEventSource.all = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    assign = vi.fn();
    vi.stubGlobal('location', { ...window.location, assign });
    // A desktop window: the navigation stays open.
    vi.stubGlobal('matchMedia', (media: string) => ({
      media, matches: true, onchange: null,
      addEventListener: () => undefined, removeEventListener: () => undefined,
      addListener: () => undefined, removeListener: () => undefined, dispatchEvent: () => false,
    }));
  });

  function mount(user: object) {
    return fakeServer({
      'GET /server/status': { body: { status: 'active' } },
      'GET /checkauth': { status: 204 },
      'GET /me': { body: user },
      'GET /dashboard/summary': { body: { stats: {}, upcoming: [], activity: [] } },
      'GET /notifications/recent': { body: { items: [], unseenCount: 0 } },
      'GET /settings/updater/status': { body: {} },
      'GET /agents': { body: [] },
      'GET /logout': { body: { message: 'Logged out' } },
    });
  }

  it('a logout event keeps its reason for the sign-in screen after the reload', async () => {
    const server = mount({ id: 7, email: 'u@x.io', name: 'Una', admin: false });
    render(<MemoryRouter initialEntries={['/']}><App /></MemoryRouter>);
    await screen.findByRole('heading', { name: 'Dashboard' }, { timeout: 5000 });
    await act(async () => latest().emit('logout', '{"reason":"Your account was disabled by an administrator."}'));
    await vi.waitFor(() => expect(assign).toHaveBeenCalledWith('/'));
    expect(server.paths()).toContain('GET /logout');
    expect(readSignOutReason()).toBe('Your account was disabled by an administrator.');
  });

  it.each([
    ['an administrator', true, ['Dashboard', 'Connections', 'Actions', 'Jobs', 'Runs', 'Activity', 'Agents', 'Settings', 'My Profile']],
    ['another user', false, ['Dashboard', 'Connections', 'Actions', 'Jobs', 'Runs', 'Activity', 'Agents', 'My Profile']],
  ])('navigation of %s, and administrator routes only for administrators', async (_name, admin, modules) => {
    const server = mount({ id: 7, email: 'u@x.io', name: 'Una', admin });
    render(<MemoryRouter initialEntries={['/']}><App /></MemoryRouter>);
    await screen.findByRole('heading', { name: 'Dashboard' }, { timeout: 5000 });
    const nav = screen.getByRole('navigation', { name: 'Main navigation' });
    expect([...nav.querySelectorAll('a')].map((a) => a.textContent)).toEqual(modules);
    await vi.waitFor(() => expect(server.paths()).toContain('GET /notifications/recent?limit=20'));
    expect(server.paths().some((p) => p.startsWith('GET /settings/'))).toBe(admin);
  });

  it('the setup administrator of an admin code opens no event stream', async () => {
    mount({ id: 0, email: '', name: 'Setup Admin', admin: true });
    render(<MemoryRouter initialEntries={['/']}><App /></MemoryRouter>);
    await screen.findByRole('heading', { name: 'Dashboard' }, { timeout: 5000 });
    expect(FakeEventSource.all).toHaveLength(0);
  });
});
