import { describe, expect, it, vi, beforeEach, afterEach } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { SessionProvider } from '../../state/session';
import { storeSignOutReason } from '../../state/clientState';
import { fakeServer, UNAUTHENTICATED, type Answer } from '../../testing/fakeServer';
import SignIn from './SignIn';
import AdminCode from './AdminCode';
import SetupWizard, { reloadTarget, SIGN_OUT_DELAY_MS } from './SetupWizard';

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname + l.search}</div>;
}

function mount(path: string, routes: Record<string, Answer>) {
  const server = fakeServer({ 'GET /server/status': { body: { status: 'active' } }, 'GET /checkauth': UNAUTHENTICATED, ...routes });
  render(
    <MemoryRouter initialEntries={[path]}>
      <SessionProvider>
        <Routes>
          <Route path="/" element={<SignIn />} />
          <Route path="/settings" element={<AdminCode />} />
          <Route path="/settings/setup" element={<SetupWizard />} />
          <Route path="*" element={null} />
        </Routes>
        <Where />
      </SessionProvider>
    </MemoryRouter>,
  );
  return server;
}

let assign: ReturnType<typeof vi.fn>;
beforeEach(() => {
  assign = vi.fn();
  vi.stubGlobal('location', { ...window.location, assign, protocol: 'http:', origin: 'http://127.0.0.1:5170' });
});
afterEach(() => vi.useRealTimers());

describe('password sign-in', () => {
  it.each([
    ['blank fields', '', ' ', {}, 'Enter email and password.'],
    ['refused', 'a@b.io', 'wrong-pw', { 'POST /auth/login': UNAUTHENTICATED }, 'Invalid credentials.'],
    ['answer without "logged in"', 'a@b.io', 'pw-123456', { 'POST /auth/login': { body: { status: 'nope' } } }, 'Invalid credentials.'],
  ])('%s', async (_name, email, password, routes, message) => {
    mount('/', routes);
    const user = userEvent.setup();
    if (email) await user.type(await screen.findByLabelText('Email'), email);
    if (password) await user.type(screen.getByLabelText('Password'), password);
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByText(message)).toBeInTheDocument();
  });

  it.each([
    [true, '/user/profile?forceChange=1'],
    [false, '/'],
  ])('forcePasswordChange %s goes to %s', async (force, where) => {
    const server = mount('/', {
      'POST /auth/login': { body: { status: 'logged in' } },
      'GET /me': { body: { id: 3, email: 'a@b.io', name: 'Ann', forcePasswordChange: force } },
    });
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText('Email'), ' a@b.io ');
    await user.type(screen.getByLabelText('Password'), 'pw-123456');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(server.paths()).toContain('GET /me'));
    expect(server.calls.find((c) => c.path === '/auth/login')?.body).toEqual({ email: 'a@b.io', password: 'pw-123456' });
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(where));
  });
});

describe('admin code', () => {
  it.each([
    ['blank', '  ', {}, 'Enter the admin code.'],
    ['refused', 'abcd efgh ijkl', { 'GET /auth/settings/abcd%20efgh%20ijkl': UNAUTHENTICATED },
      'Invalid or expired code. Codes are valid for 10 minutes.'],
  ])('%s', async (_name, code, routes, message) => {
    mount('/settings', routes);
    const user = userEvent.setup();
    const field = await screen.findByLabelText('Admin code');
    if (code.trim()) await user.type(field, code);
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    expect(await screen.findByText(message)).toBeInTheDocument();
  });

  it.each([
    ['uninitialized', '/settings/setup'],
    ['active', '/'],
  ])('on a server that is %s goes to %s', async (status, where) => {
    mount('/settings', {
      'GET /server/status': { body: { status } },
      'GET /auth/settings/ABCD%20EFGH%20IJKL': { body: { status: 'logged in' } },
      'GET /me': { body: { id: 0, email: '', name: 'Setup Admin', admin: true } },
    });
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText('Admin code'), '  ABCD EFGH IJKL ');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(new RegExp(`^${where}$`)));
  });
});

describe('sign-out reason', () => {
  it('is shown once', async () => {
    storeSignOutReason('Your account was disabled by an administrator.');
    mount('/', {});
    expect(await screen.findByText('Your account was disabled by an administrator.')).toBeInTheDocument();
    expect(localStorage.length).toBe(0);
    cleanup();
    mount('/', {});
    await screen.findByLabelText('Email');
    expect(screen.queryByText('Your account was disabled by an administrator.')).toBeNull();
  });
});

describe('setup wizard', () => {
  async function fillAndSubmit(serverUrl: string, fakeTimers = false) {
    const user = userEvent.setup(fakeTimers ? { advanceTimers: vi.advanceTimersByTime } : {});
    const url = await screen.findByLabelText('Server URL');
    await user.clear(url);
    await user.type(url, serverUrl);
    await user.type(screen.getByLabelText('Admin name'), ' Ada ');
    await user.type(screen.getByLabelText('Admin email'), ' ada@example.com ');
    await user.type(screen.getByLabelText('Password'), 'secret-pw');
    await user.type(screen.getByLabelText('Confirm password'), 'secret-pw');
    await user.click(screen.getByRole('button', { name: 'Complete setup' }));
    return user;
  }

  it.each([
    ['declined', 'Keep both', 'none', '/'],
    ['accepted, other protocol', 'Disable HTTPS', 'https', '/'],
  ])('recommendation %s', async (_name, button, disable, target) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const server = mount('/settings/setup', {
      'POST /initialize': { body: { recommendation: 'https' } },
      'POST /initialize/finalize': { status: 204 },
      'GET /logout': UNAUTHENTICATED,
    });
    const user = await fillAndSubmit(' HTTP://10.0.0.5:5170 ', true);
    expect(await screen.findByText('Recommended Security Optimization')).toBeInTheDocument();
    expect(server.calls.find((c) => c.path === '/initialize')?.body).toEqual({
      serverUrl: 'HTTP://10.0.0.5:5170', name: 'Ada', email: 'ada@example.com', password: 'secret-pw',
    });
    await user.click(screen.getByRole('button', { name: button }));
    expect(await screen.findByText(/Setup complete/)).toBeInTheDocument();
    expect(server.calls.find((c) => c.path === '/initialize/finalize')?.body).toEqual({ disable });
    expect(assign).not.toHaveBeenCalled();
    await act(async () => { vi.advanceTimersByTime(SIGN_OUT_DELAY_MS); });
    await waitFor(() => expect(assign).toHaveBeenCalledWith(target));
    expect(server.paths()).toContain('GET /logout');
  });

  it('a failing setup says so and reloads nothing', async () => {
    mount('/settings/setup', { 'POST /initialize': { status: 500, body: { code: 'Internal', details: ['x'], message: 'Error saving user' } } });
    await fillAndSubmit('https://orvalis.example.com');
    expect(await screen.findByText('Failed to complete setup.')).toBeInTheDocument();
    expect(assign).not.toHaveBeenCalled();
  });

  it('shows the first failing check and sends nothing', async () => {
    const server = mount('/settings/setup', {});
    const user = userEvent.setup();
    await user.clear(await screen.findByLabelText('Server URL'));
    await user.type(screen.getByLabelText('Server URL'), 'orvalis.example.com');
    await user.click(screen.getByRole('button', { name: 'Complete setup' }));
    expect(await screen.findByText('Server URL must start with http:// or https://')).toBeInTheDocument();
    expect(server.paths()).not.toContain('POST /initialize');
  });

  it.each([
    ['http', 'https://orvalis.example.com', 'http:', 'https://orvalis.example.com'],
    ['https', 'http://10.0.0.5:5170', 'https:', 'http://10.0.0.5:5170'],
    ['https', 'http://10.0.0.5:5170', 'http:', '/'],
    ['', 'https://orvalis.example.com', 'http:', '/'],
  ])('disabling %j from a %s page reloads %s', (disabled, url, protocol, want) => {
    expect(reloadTarget(disabled, url, protocol)).toBe(want);
  });
});
