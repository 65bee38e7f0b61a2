import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, ApiClient, initializeByApi, signedInPage, setUp, type Setup } from './harness';

describe('users', () => {
  let s: Setup;
  let page: Page;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
    page = await signedInPage(s, ADMIN.email, ADMIN.password);
  });
  afterAll(async () => { await s?.close(); });

  const row = (email: string) => page.getByTestId(`user-${email}`);

  it('create, edit, reset and delete, and the last administrator kept', async () => {
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${s.app}/settings/users`);
    await page.getByRole('link', { name: 'Add user' }).click();
    const form = page.getByRole('form', { name: 'User' });
    await form.getByLabel('Name').fill('Carl Created');
    await form.getByLabel('Email').fill('admin@example.com');
    await form.getByLabel('Password', { exact: true }).fill('carl-password');
    await form.getByRole('button', { name: 'Create user' }).click();
    await form.getByText('This email address is already in use.').waitFor();
    await form.getByLabel('Email').fill('carl@example.com');
    await form.getByRole('button', { name: 'Create user' }).click();
    await row('carl@example.com').waitFor();

    await row('carl@example.com').getByRole('link', { name: 'Edit' }).click();
    await form.getByLabel('Name').fill('Carl Changed');
    await form.getByRole('button', { name: 'Save' }).click();
    await row('carl@example.com').getByText('Carl Changed').waitFor();

    await row('carl@example.com').getByRole('button', { name: 'Reset password' }).click();
    const dialog = page.getByRole('dialog', { name: /Reset password of Carl Changed/ });
    await dialog.getByLabel('New password').fill('reset-password');
    await dialog.getByRole('button', { name: 'Reset password' }).click();
    await page.getByText('Password of Carl Changed reset.').waitFor();
    expect((await new ApiClient(s.server.http).login('carl@example.com', 'reset-password')).status).toBe(200);

    await row('carl@example.com').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('User Carl Changed deleted.').waitFor();
    expect(await row('carl@example.com').count()).toBe(0);

    // The only administrator can neither drop the role nor delete itself.
    await row(ADMIN.email).getByRole('link', { name: 'Edit' }).click();
    await form.getByLabel('Administrator').uncheck();
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('Cannot remove admin or disable your own account because no other enabled admin users exist').waitFor();
    await page.goto(`${s.app}/settings/users`);
    await row(ADMIN.email).getByRole('button', { name: 'Delete' }).click();
    await page.getByText('You cannot delete your own account').waitFor();
  });
});
