import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, command, initializeByApi, newContext, screenshot, setUp, signIn, type Setup } from './harness';

// Every screen at a desktop and a phone width, kept as screenshots to look
// at; a page wider than the window is a layout fault.
const SCREENS = [
  ['dashboard', '/', 'Dashboard'],
  ['activity', '/activity', 'Activity'],
  ['notifications', '/notifications', 'Notifications'],
  ['profile', '/user/profile', 'My Profile'],
  ['password-reset', '/user/reset', 'Change password'],
  ['settings-overview', '/settings/overview', null],
  ['settings-server-url', '/settings/server-url', null],
  ['settings-email', '/settings/email', null],
  ['settings-https', '/settings/https', null],
  ['settings-sms', '/settings/sms', null],
  ['settings-alerts', '/settings/alerts', null],
  ['settings-users', '/settings/users', 'Users'],
  ['settings-user-edit', '/settings/users/edit', 'Add user'],
  ['settings-branding', '/settings/branding', null],
  ['settings-webhooks', '/settings/webhooks', 'Webhooks'],
  ['settings-updates', '/settings/updates', null],
  ['settings-bug-reports', '/settings/bug-reports', 'Bug reports'],
  ['settings-feature-requests', '/settings/feature-requests', 'Feature requests'],
  ['actions-sql', '/actions/list?type=database', 'Actions'],
  ['actions-shell', '/actions/list?type=shell', 'Actions'],
  ['actions-webtask', '/actions/list?type=webtask', 'Actions'],
  ['action-sql-editor', '/actions/create', 'New SQL action'],
  ['action-shell-editor', '/actions/create-shell', 'New shell action'],
  ['agents', '/agents', 'Agents'],
  ['bug-report', '/bug-report', 'Report a bug'],
  ['feature-request', '/feature-request', 'Request a feature'],
  ['module-placeholder', '/jobs/list', 'Jobs'],
] as const;

async function noSideScroll(page: Page): Promise<number> {
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

describe('screens', () => {
  let s: Setup;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
  });
  afterAll(async () => { await s?.close(); });

  for (const narrow of [false, true]) {
    it(`every screen fits a ${narrow ? 'phone' : 'desktop'} window`, async () => {
      const context = await newContext(s.browser, { narrow });
      const page = await context.newPage();
      const width = narrow ? 'narrow' : 'desktop';
      await page.goto(`${s.app}/`);
      await page.getByRole('button', { name: 'Sign in' }).waitFor();
      await screenshot(page, `sign-in-${width}`);
      await signIn(page, s.app, ADMIN.email, ADMIN.password);
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
      const overflow: string[] = [];
      for (const [name, route, heading] of SCREENS) {
        await page.goto(`${s.app}${route}`);
        if (heading) await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
        else await page.getByRole('tablist', { name: 'Settings pages' }).waitFor();
        await page.waitForLoadState('networkidle');
        await screenshot(page, `${name}-${width}`);
        if ((await noSideScroll(page)) > 0) overflow.push(name);
      }
      if (narrow) {
        await page.getByRole('button', { name: 'Open navigation' }).click();
        await page.getByRole('navigation', { name: 'Main navigation' }).waitFor();
        await page.waitForTimeout(500); // the drawer slides in
        await screenshot(page, 'navigation-narrow');
      }
      expect(overflow).toEqual([]);
      await context.close();
    });
  }

  it('the state screens', async () => {
    const context = await newContext(s.browser);
    const page = await context.newPage();
    await page.route('**/server/status', (r) => r.abort());
    await page.goto(`${s.app}/`);
    await page.getByText('Something went wrong').waitFor();
    await screenshot(page, 'error-desktop');
    await page.unroute('**/server/status');
    await page.getByText('Something went wrong').waitFor({ state: 'detached', timeout: 15_000 });
    expect(command(s.server, 'suspendServer').status).toBe(0);
    try {
      await page.reload();
      await page.getByText('Server Temporarily Suspended').waitFor();
      await screenshot(page, 'suspended-desktop');
    } finally {
      command(s.server, 'unsuspendServer');
    }
    await context.close();
  });
});
