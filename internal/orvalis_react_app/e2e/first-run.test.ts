import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, ApiClient, newContext, screenshot, setUp, signIn, type Setup } from './harness';

// The first run as an operator meets it: the code the server printed, the
// wizard's checks, the recommendation declined, then the first sign-in.
describe('first run', () => {
  let s: Setup;
  beforeAll(async () => { s = await setUp(); });
  afterAll(async () => { await s?.close(); });

  it('admin code, every wizard check, declined recommendation, sign-in and dashboard', async () => {
    const context = await newContext(s.browser);
    const page = await context.newPage();
    await page.goto(`${s.app}/jobs/list`);
    await page.getByLabel('Admin code').waitFor();
    await screenshot(page, 'admin-code');

    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Enter the admin code.').waitFor();
    await page.getByLabel('Admin code').fill('zzzz zzzz zzzz');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Invalid or expired code. Codes are valid for 10 minutes.').waitFor();

    await page.getByLabel('Admin code').fill(`  ${s.server.adminCode.toUpperCase()} `);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL(/\/settings\/setup$/);

    const fields = {
      'Server URL': page.getByLabel('Server URL'),
      'Admin name': page.getByLabel('Admin name'),
      'Admin email': page.getByLabel('Admin email'),
      Password: page.getByLabel('Password', { exact: true }),
      'Confirm password': page.getByLabel('Confirm password'),
    };
    const submit = () => page.getByRole('button', { name: 'Complete setup' }).click();
    // Each step mends the field the previous message named.
    const steps: [keyof typeof fields, string, string][] = [
      ['Server URL', '', 'Server URL is required.'],
      ['Server URL', 'orvalis.example.com', 'Server URL must start with http:// or https://'],
      ['Server URL', s.server.http.toUpperCase().replace('HTTP://', 'HTTP://'), 'Admin name is required.'],
      ['Admin name', ADMIN.name, 'Admin email is required.'],
      ['Admin email', 'admin@example', 'Enter a valid email address.'],
      ['Admin email', ADMIN.email, 'Admin password is required.'],
      ['Password', 'short', 'Password must be at least 8 characters.'],
      ['Password', ADMIN.password, 'Passwords do not match.'],
    ];
    for (const [field, value, message] of steps) {
      await fields[field].fill(value);
      await submit();
      await page.getByText(message, { exact: true }).waitFor();
    }
    await fields['Server URL'].fill(s.server.http);
    await fields['Confirm password'].fill(ADMIN.password);
    await screenshot(page, 'setup-wizard');
    await submit();

    const dialog = page.getByRole('dialog', { name: 'Recommended Security Optimization' });
    await dialog.waitFor();
    await expect.poll(() => dialog.textContent()).toContain('HTTPS');
    await screenshot(page, 'setup-recommendation');
    const finalize = page.waitForRequest((r) => r.url().endsWith('/initialize/finalize'));
    await dialog.getByRole('button', { name: 'Keep both' }).click();
    expect((await finalize).postDataJSON()).toEqual({ disable: 'none' });
    await page.getByText(/Setup complete/).waitFor();

    await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 15_000 });
    expect(new URL(page.url()).pathname).toBe('/');
    await screenshot(page, 'sign-in');

    await signIn(page, s.app, ADMIN.email, 'wrong-password');
    await page.getByText('Invalid credentials.').waitFor();
    await signIn(page, s.app, ADMIN.email, ADMIN.password);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.getByTestId('stat-jobs').waitFor();
    await expect.poll(() => page.getByRole('navigation', { name: 'Main navigation' }).innerText())
      .toBe(['Dashboard', 'Connections', 'Actions', 'Jobs', 'Runs', 'Activity', 'Agents', 'Settings', 'My Profile'].join('\n'));
    await screenshot(page, 'dashboard');
    await context.close();
  });

  it('a client path opened directly is answered with the application', async () => {
    // Only meaningful once the server itself serves the built files.
    if (!s.embedded) return;
    const res = await fetch(`${s.server.http}/settings/users/edit?id=1`, { headers: { Accept: 'text/html' } });
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toContain('text/html');
    expect(await res.text()).toContain('<div id="root"></div>');
    const page = await (await newContext(s.browser)).newPage();
    await page.goto(`${s.server.http}/activity`);
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
    await page.context().close();
  });
});

describe('first run, recommendation accepted', () => {
  let s: Setup;
  beforeAll(async () => { s = await setUp(); });
  afterAll(async () => { await s?.close(); });

  it('switches plain HTTP off and lands on the HTTPS sign-in', async (ctx) => {
    // The page must come from the server's own listeners to follow it there.
    if (!s.embedded) ctx.skip();
    const context = await newContext(s.browser);
    const page = await context.newPage();
    await page.goto(`${s.server.http}/settings`);
    await page.getByLabel('Admin code').fill(s.server.adminCode);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL(/\/settings\/setup$/);
    await page.getByLabel('Server URL').fill(s.server.https);
    await page.getByLabel('Admin name').fill(ADMIN.name);
    await page.getByLabel('Admin email').fill(ADMIN.email);
    await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
    await page.getByLabel('Confirm password').fill(ADMIN.password);
    await page.getByRole('button', { name: 'Complete setup' }).click();
    const dialog = page.getByRole('dialog', { name: 'Recommended Security Optimization' });
    await dialog.getByRole('button', { name: 'Disable HTTP' }).click();
    await page.waitForURL((u) => u.protocol === 'https:', { timeout: 20_000 });
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await signIn(page, s.server.https, ADMIN.email, ADMIN.password);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await expect.poll(async () => {
      try {
        await fetch(`${s.server.http}/server/status`);
        return 'answering';
      } catch {
        return 'closed';
      }
    }, { timeout: 10_000 }).toBe('closed');
    expect((await new ApiClient(s.server.http).call('GET', '/server/status').catch(() => ({ status: 0 }))).status).toBe(0);
    await context.close();
  });
});

