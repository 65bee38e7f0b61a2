import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, ApiClient, initializeByApi, signedInPage, setUp, type Setup } from './harness';

describe('activity', () => {
  let s: Setup;
  let page: Page;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
    // Twelve sign-ins: more "Logged in" rows than one page of ten holds.
    for (let i = 0; i < 12; i++) await new ApiClient(s.server.http).login(ADMIN.email, ADMIN.password);
    page = await signedInPage(s, ADMIN.email, ADMIN.password);
  });
  afterAll(async () => { await s?.close(); });

  it('filters, pages and exports with the same filters', async () => {
    await page.goto(`${s.app}/activity`);
    const table = page.getByRole('table', { name: 'Activity' });
    await table.getByRole('cell', { name: 'System initialized' }).first().waitFor();

    await page.getByLabel('Action').fill('Logged in');
    await page.getByRole('button', { name: 'Filter' }).click();
    await expect.poll(async () => (await table.getByRole('row').allInnerTexts()).slice(1).every((t) => t.includes('Logged in'))).toBe(true);
    await page.getByRole('combobox', { name: /Rows per page/ }).click();
    await page.getByRole('option', { name: '10', exact: true }).click();
    await expect.poll(() => table.getByRole('row').count()).toBe(11);
    await page.getByText(/^1–10 of 1[3-9]/).waitFor();
    await page.getByRole('button', { name: 'Go to next page' }).click();
    await page.getByText(/^11–1[3-9] of 1[3-9]/).waitFor();

    for (const [button, type] of [['CSV', 'text/csv'], ['HTML', 'text/html'], ['PDF', 'application/pdf']] as const) {
      const answer = page.context().waitForEvent('response', (r) => r.url().includes('/activity/export'));
      await page.getByRole('button', { name: button, exact: true }).click();
      const r = await answer;
      const url = new URL(r.url());
      expect(url.searchParams.get('format')).toBe(button.toLowerCase());
      expect(url.searchParams.get('action')).toBe('Logged in');
      expect(r.status()).toBe(200);
      expect(r.headers()['content-type']).toContain(type);
    }
  });
});
