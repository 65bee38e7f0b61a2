import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, createUser, initializeByApi, newContext, signIn, signedInPage, setUp, type ApiClient, type Setup } from './harness';

// Sign-in paths and sessions that end or change from elsewhere.
describe('sessions', () => {
  let s: Setup;
  let admin: ApiClient;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
  });
  afterAll(async () => { await s?.close(); });

  it('a forced password change goes to the profile first', async () => {
    await createUser(admin, { name: 'Fran Forced', email: 'fran@example.com', password: 'first-password', forcePasswordChange: true });
    const page = await (await newContext(s.browser)).newPage();
    await signIn(page, s.app, 'fran@example.com', 'first-password');
    await page.waitForURL(/\/user\/profile\?forceChange=1$/);
    await page.getByText('You must change your password before you go on.').waitFor();
    await page.context().close();
  });

  it('a rename shows up live, and a disabled user sees the reason once', async () => {
    const id = await createUser(admin, { name: 'Dana Doe', email: 'dana@example.com', password: 'dana-password' });
    const page = await signedInPage(s, 'dana@example.com', 'dana-password');
    const account = page.getByRole('button', { name: 'Account' });
    await account.click();
    await expect.poll(() => page.getByTestId('user-name').textContent()).toBe('Dana Doe');
    await page.keyboard.press('Escape');

    const renamed = await admin.call('POST', '/user', { id, name: 'Dana Renamed', email: 'dana@example.com', enabled: true, admin: false });
    expect(renamed.status).toBe(200);
    await account.click();
    await expect.poll(() => page.getByTestId('user-name').textContent(), { timeout: 10_000 }).toBe('Dana Renamed');
    await page.keyboard.press('Escape');

    const disabled = await admin.call('POST', '/user', { id, name: 'Dana Renamed', email: 'dana@example.com', enabled: false, admin: false });
    expect(disabled.status).toBe(200);
    await page.getByText('Your account was disabled by an administrator.').waitFor({ timeout: 15_000 });
    expect(new URL(page.url()).pathname).toBe('/');
    await page.reload();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    expect(await page.getByText('Your account was disabled by an administrator.').count()).toBe(0);
    await page.context().close();
  });

  it('a user who is not an administrator sees no Settings and stays signed in', async () => {
    await createUser(admin, { name: 'Uma User', email: 'uma@example.com', password: 'uma-password' });
    const adminRoutes: string[] = [];
    const context = await newContext(s.browser);
    context.on('request', (r) => { if (/\/settings\/(updater|settings)\//.test(r.url())) adminRoutes.push(r.url()); });
    const page = await context.newPage();
    await signIn(page, s.app, 'uma@example.com', 'uma-password');
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    const nav = page.getByRole('navigation', { name: 'Main navigation' });
    await expect.poll(() => nav.innerText()).toBe(['Dashboard', 'Connections', 'Actions', 'Jobs', 'Runs', 'Activity', 'Agents', 'My Profile'].join('\n'));
    await page.goto(`${s.app}/settings/overview`);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.waitForTimeout(6_000);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    expect(adminRoutes).toEqual([]);
    await context.close();
  });

  it('a profile password change signs the user out', async () => {
    await createUser(admin, { name: 'Pat Profile', email: 'pat@example.com', password: 'old-password' });
    const page = await signedInPage(s, 'pat@example.com', 'old-password');
    await page.goto(`${s.app}/user/profile`);
    const form = page.getByRole('form', { name: 'Change password' });
    await form.getByLabel('Current password').fill('not-the-password');
    await form.getByLabel('New password', { exact: true }).fill('new-password');
    await form.getByLabel('Confirm new password').fill('new-password');
    await form.getByRole('button', { name: 'Change password' }).click();
    await form.getByText('Invalid current password').waitFor();
    expect(new URL(page.url()).pathname).toBe('/user/profile');

    await form.getByLabel('Current password').fill('old-password');
    await form.getByRole('button', { name: 'Change password' }).click();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await signIn(page, s.app, 'pat@example.com', 'new-password');
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.context().close();
  });

  it('the administrator signs in with the password of the first run', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.getByRole('link', { name: 'Settings' }).waitFor();
    await page.context().close();
  });
});
