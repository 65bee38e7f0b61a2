import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, initializeByApi, screenshot, setUp, signedInPage, type ApiClient, type Setup } from './harness';
import { startHttpService, type Recorder } from './services';

const TOKEN = 'tok-9f3a61c2';

describe('web-task connections', () => {
  let s: Setup;
  let admin: ApiClient;
  let service: Recorder;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    service = await startHttpService((req, res) => {
      res.writeHead(req.headers.authorization === `Bearer ${TOKEN}` ? 200 : 401, { 'Content-Type': 'text/plain' });
      res.end('<b>not markup</b>');
    });
  });
  afterAll(async () => {
    await s?.close();
    await service?.close();
  });

  it('a bearer-token connection: tested, saved, shown as set after a reload, probed with the stored token', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/webtasks/add`);
    await page.getByLabel('Name').fill('Loopback API');
    await page.getByLabel('Base address').fill(`${service.url}/health`);
    await page.getByRole('combobox', { name: 'Authentication' }).click();
    await page.getByRole('option', { name: 'Bearer token' }).click();
    await page.getByLabel('Token').fill(TOKEN);
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByTestId('test-result').filter({ hasText: 'HTTP 200' }).waitFor();
    await page.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('webtask-Loopback API');
    await row.waitFor();

    const stored = (await admin.call('GET', '/connections/webtask')).text;
    expect(stored).not.toContain(TOKEN);

    await row.getByRole('link', { name: 'Edit' }).click();
    await page.reload();
    const token = page.getByLabel('Token');
    await token.waitFor();
    expect(await token.inputValue()).toBe('');
    expect(await token.getAttribute('data-secret-state')).toBe('set');
    expect(await page.content()).not.toContain(TOKEN);
    await screenshot(page, 'webtasks-editor');

    // The editor's address goes with the stored probe; the token stays on the server.
    service.requests.length = 0;
    await page.getByLabel('Base address').fill(`${service.url}/other`);
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByTestId('test-result').filter({ hasText: 'HTTP 200' }).waitFor();
    expect(service.requests.map((r) => [r.url, r.headers.authorization])).toEqual([['/other', `Bearer ${TOKEN}`]]);

    // Saving without touching the token keeps it.
    await page.getByLabel('Description').fill('health endpoint');
    await page.getByRole('button', { name: 'Save' }).click();
    await row.getByRole('button', { name: 'Test' }).click();
    await page.getByText('Loopback API: HTTP 200').waitFor();
    await expect.poll(() => row.getByTestId('health').getAttribute('data-status')).toBe('ok');
    await screenshot(page, 'webtasks-list');
    await page.context().close();
  });

  it('a removed token is probed without one', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password, { narrow: true });
    await page.goto(`${s.app}/webtasks/list`);
    await page.getByTestId('webtask-Loopback API').getByRole('link', { name: 'Edit' }).click();
    await page.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('The stored value will be removed.').waitFor();
    await screenshot(page, 'webtasks-editor-narrow');
    await page.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('webtask-Loopback API');
    await row.getByRole('button', { name: 'Test' }).click();
    await page.getByText('Loopback API: HTTP 401').waitFor();
    await page.context().close();
  });
});
