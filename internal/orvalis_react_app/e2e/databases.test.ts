import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, initializeByApi, screenshot, setUp, signedInPage, type ApiClient, type Setup } from './harness';
import { acceptNextDialog, serviceEnv } from './services';

const pg = serviceEnv('ORVALIS_TEST_PG_DSN');

async function choose(page: Page, label: string, option: string) {
  await page.getByRole('combobox', { name: label }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

async function draftTest(page: Page): Promise<string> {
  await page.getByRole('button', { name: 'Test connection' }).click();
  const result = page.getByTestId('test-result');
  await result.waitFor();
  return result.innerText();
}

describe('database connections', () => {
  let s: Setup;
  let admin: ApiClient;
  let sqliteFile: string;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    sqliteFile = path.join(s.server.dataDir, 'app.db');
    writeFileSync(sqliteFile, '');
  });
  afterAll(async () => { await s?.close(); });

  it('SQLite: draft test, save, stored test, duplicate and delete', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/databases/add`);
    await page.getByLabel('Name').fill('Local SQLite');
    await choose(page, 'Driver', 'sqlite');
    await page.getByLabel('Database file').fill(`file:${sqliteFile}`);
    expect(await draftTest(page)).toBe('Connection test succeeded: connection ok');
    await screenshot(page, 'databases-editor');
    await page.getByRole('button', { name: 'Save' }).click();

    const row = page.getByTestId('database-Local SQLite');
    await row.waitFor();
    await row.getByRole('button', { name: 'Test' }).click();
    await expect.poll(() => row.getByTestId('health').getAttribute('data-status')).toBe('ok');

    await row.getByRole('button', { name: 'Duplicate' }).click();
    const copy = page.getByTestId('database-Copy Of Local SQLite');
    await copy.waitFor();
    // A second copy of the same source is refused by name; the server says why.
    await row.getByRole('button', { name: 'Duplicate' }).click();
    await page.getByRole('alert').filter({ hasText: 'Failed to duplicate connection' }).waitFor();

    acceptNextDialog(page);
    await copy.getByRole('button', { name: 'Delete' }).click();
    await copy.waitFor({ state: 'detached' });
    await screenshot(page, 'databases-list');
    await page.context().close();
  });

  it.skipIf(!pg)('PostgreSQL: the stored password is kept, borrowed by the draft test, and never shown', async () => {
    const dsn = pg!.ORVALIS_TEST_PG_DSN;
    const password = new URL(dsn).password;
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/databases/add`);
    await page.getByLabel('Name').fill('Warehouse');
    await page.getByLabel('Connection address (DSN)').fill(dsn);
    expect(await draftTest(page)).toBe('Connection test succeeded: connection ok');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByTestId('database-Warehouse').getByRole('link', { name: 'Edit' }).click();

    const address = page.getByLabel('Connection address (DSN)');
    await address.waitFor();
    expect(await address.inputValue()).toContain(':***@');
    expect(await page.content()).not.toContain(password);
    await page.getByTestId('address-facts').getByText('Password: stored').waitFor();
    // Unchanged, the masked address tests with the stored password.
    expect(await draftTest(page)).toBe('Connection test succeeded: connection ok');
    // A changed address still holding the mask keeps the stored password.
    await address.fill((await address.inputValue()).replace('sslmode=disable', 'sslmode=disable&application_name=orvalis'));
    await page.getByLabel('Description').fill('reporting replica');
    await page.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('database-Warehouse');
    await row.waitFor();
    await row.getByRole('button', { name: 'Test' }).click();
    await expect.poll(() => row.getByTestId('health').getAttribute('data-status')).toBe('ok');

    // An address in another form still holding the mask is refused here.
    await row.getByRole('link', { name: 'Edit' }).click();
    await page.getByLabel('Connection address (DSN)').fill('host=127.0.0.1 user=orvalis password=***');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'Type the password again' }).waitFor();
    await page.context().close();
  });

  it.skipIf(!pg)('delete is refused while an enabled job uses the connection', async () => {
    const list = (await admin.call('GET', '/connections')).json as { id: number; name: string }[];
    const conn = list.find((c) => c.name === 'Warehouse')!;
    // The guard looks at the job's connection only; its action need not exist.
    const job = await admin.call('POST', '/jobs', { name: 'Uses warehouse', target_kind: 'database', action_id: 424242,
      connection_id: conn.id, schedule: { kind: 'manual' }, enabled: true });
    expect(job.status).toBe(200);

    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/databases/list`);
    const row = page.getByTestId('database-Warehouse');
    acceptNextDialog(page);
    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alert').filter({ hasText: 'Cannot delete connection: it is referenced by enabled scheduled jobs' }).waitFor();
    expect(await row.isVisible()).toBe(true);

    expect((await admin.call('POST', `/jobs/${job.json.id}/disable`)).status).toBe(204);
    acceptNextDialog(page);
    await row.getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached' });
    await page.context().close();
  });

  it.each([['/databases/list', '4. Creating Connections'], ['/jobs/list', '6. Creating Jobs'], ['/runs', '6. Creating Jobs']])(
    'the help link of %s opens its chapter', async (p, chapter) => {
      const page = await signedInPage(s, ADMIN.email, ADMIN.password);
      await page.goto(`${s.app}${p}`);
      await page.getByRole('main').getByRole('button', { name: 'Help' }).click();
      await page.getByTestId('help-body').getByRole('heading', { name: chapter, level: 2 }).waitFor();
      await page.context().close();
    });

  it('narrow screens keep the list and the editor usable', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password, { narrow: true });
    await page.goto(`${s.app}/databases/list`);
    await page.getByRole('table', { name: 'Database connections' }).waitFor();
    await screenshot(page, 'databases-list-narrow');
    await page.goto(`${s.app}/databases/add`);
    await page.getByLabel('Name').waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await screenshot(page, 'databases-editor-narrow');
    await page.context().close();
  });
});
