import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, ApiClient, initializeByApi, newAdminCode, newContext, signIn, signedInPage, setUp, type Setup } from './harness';

// Live events, the lost-connection rule and the help drawer.
describe('live', () => {
  let s: Setup;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
  });
  afterAll(async () => { await s?.close(); });

  it('the bell counts a notification the moment it is created', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    // The button names the count (the badge keeps its last number while it
    // fades out at zero); the open menu hides the button from the
    // accessibility tree.
    const bell = page.getByRole('button', { name: /^Notifications, \d+ unseen$/, includeHidden: true });
    const count = async () => Number((await bell.getAttribute('aria-label'))?.match(/\d+/)?.[0]);
    await page.waitForTimeout(500);
    const before = await count();
    // A second admin-code sign-in is a security notification for every user.
    const other = new ApiClient(s.server.http);
    expect((await other.adminCode(newAdminCode(s.server))).status).toBe(200);
    await expect.poll(count, { timeout: 10_000 }).toBe(before + 1);
    await bell.click();
    await page.getByRole('list', { name: 'Recent notifications' }).getByRole('listitem').first().waitFor();
    await expect.poll(count, { timeout: 10_000 }).toBe(0);
    await page.context().close();
  });

  it('with the event stream blocked the banner shows and the user is signed out after 30 s', async () => {
    const context = await newContext(s.browser);
    const page = await context.newPage();
    await page.clock.install();
    await page.route('**/sse?**', (route) => route.abort());
    await signIn(page, s.app, ADMIN.email, ADMIN.password);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.clock.fastForward(6_000);
    const banner = page.getByTestId('connection-banner');
    await banner.waitFor();
    expect(await banner.innerText()).toMatch(/Connection to the server lost\. Reconnecting… \(attempt \d+\)/);
    await page.clock.fastForward(25_000);
    await expect.poll(() => banner.innerText()).toMatch(/^Disconnected/);
    await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 20_000 });
    await context.close();
  });

  it('the help drawer opens the chapter of the page', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Activity' }).click();
    await page.getByRole('button', { name: 'Help' }).click();
    const help = page.getByTestId('help-body');
    await help.getByRole('heading', { name: '9. Activity, Reporting, and Branding', level: 2 }).waitFor();
    expect(await help.locator('h2').count()).toBe(1);
    await page.context().close();
  });
});
