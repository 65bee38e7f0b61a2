import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, createUser, initializeByApi, screenshot, signedInPage, setUp, type ApiClient, type Setup } from './harness';

const USER = { name: 'Rita Reporter', email: 'rita@example.com', password: 'rita-password' };

describe('feedback', () => {
  let s: Setup;
  let admin: ApiClient;
  let dir: string;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    await createUser(admin, USER);
    dir = mkdtempSync(path.join(os.tmpdir(), 'orvalis-e2e-feedback-'));
  });
  afterAll(async () => {
    await s?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('a user reports a bug with a file; the administrator sets its status, opens the file and deletes the report', async () => {
    const file = path.join(dir, 'steps.txt');
    writeFileSync(file, 'open the jobs page\nclick run now\n<script>alert(1)</script>\n');

    const user = await signedInPage(s, USER.email, USER.password);
    await user.getByRole('button', { name: 'Account' }).click();
    await user.getByRole('menuitem', { name: 'Report a bug' }).click();
    const form = user.getByRole('form', { name: 'Report a bug' });
    await form.getByLabel('Summary').fill('Run now does nothing');
    await form.getByLabel('Description').fill('The button shows no run.');
    await form.getByLabel('Attachments').setInputFiles(file);
    await form.getByRole('button', { name: 'steps.txt' }).waitFor();
    await form.getByRole('button', { name: 'Send' }).click();
    await user.getByText(/^Thank you\. Your bug report was sent \(number \d+\)\.$/).waitFor();
    await screenshot(user, 'feedback-bug-report-desktop');
    await user.context().close();

    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/settings/bug-reports`);
    const table = page.getByRole('table', { name: 'Bug reports' });
    const row = table.getByRole('row').filter({ hasText: 'Run now does nothing' });
    await row.getByText('Rita Reporter').waitFor();
    const [report] = (await admin.call('GET', '/feedback/bug-reports')).json;

    await row.getByRole('combobox', { name: `Status of number ${report.id}` }).click();
    await page.getByRole('option', { name: 'in-progress' }).click();
    await page.getByText(`Number ${report.id} is now in-progress.`).waitFor();
    expect((await admin.call('GET', '/feedback/bug-reports')).json[0].status).toBe('in-progress');
    await screenshot(page, 'settings-bug-reports-desktop');

    // The file opens by navigation in a new tab, as text, never as a page of the application.
    const [tab] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('link', { name: 'steps.txt' }).click()]);
    await tab.waitForLoadState();
    expect(new URL(tab.url()).pathname).toBe(`/feedback/attachments/${report.feedbackAttachments[0].id}`);
    expect(await tab.locator('body').innerText()).toContain('<script>alert(1)</script>');
    await tab.close();

    page.once('dialog', (d) => void d.accept());
    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByText(`Number ${report.id} deleted.`).waitFor();
    await table.getByText('Nothing has been sent yet.').waitFor();
    expect((await admin.call('GET', '/feedback/bug-reports')).json).toEqual([]);
  });

  it('a non-administrator sees no feedback lists', async () => {
    const user = await signedInPage(s, USER.email, USER.password, { narrow: true });
    await user.goto(`${s.app}/feature-request`);
    await user.getByRole('heading', { name: 'Request a feature', level: 1 }).waitFor();
    await screenshot(user, 'feedback-feature-request-narrow');
    expect(await user.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
    await user.goto(`${s.app}/settings/feature-requests`);
    await user.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await user.context().close();
  });
});
