import http from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, freePort, initializeByApi, screenshot, signedInPage, setUp, type ApiClient, type Setup } from './harness';

// A web service on loopback: /items answers JSON, /echo tells what it got.
async function startService() {
  const seen: { url: string; authorization: string }[] = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url ?? '', authorization: req.headers.authorization ?? '' });
    if (req.url === '/items') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ token: 't-42', items: ['<b>one</b>', 'two'] }));
    } else {
      res.writeHead(200, { 'Content-Type': 'text/plain' }).end(`echo ${req.url}`);
    }
  });
  const port = await freePort();
  await new Promise<void>((r) => server.listen(port, '127.0.0.1', r));
  return { port, seen, close: () => new Promise<void>((r) => server.close(() => r())) };
}

describe('web-task actions', () => {
  let s: Setup;
  let admin: ApiClient;
  let service: Awaited<ReturnType<typeof startService>>;
  let page: Page;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    service = await startService();
    const conn = await admin.call('POST', '/connections/webtask', { name: 'Loopback API', baseUrl: `http://127.0.0.1:${service.port}`,
      authType: 'bearer', authConfig: { token: 's3cret-token' }, enabled: true });
    expect(conn.status, conn.text).toBe(200);
    page = await signedInPage(s, ADMIN.email, ADMIN.password);
  });
  afterAll(async () => {
    await s?.close();
    await service?.close();
  });

  it('a dry run reaches the loopback service with the stored token and passes captures on; the action saves and reloads', async () => {
    await page.goto(`${s.app}/actions/list?type=webtask`);
    await page.getByRole('link', { name: 'New Web task action' }).click();
    await page.getByRole('heading', { name: 'New web-task action' }).waitFor();
    await page.getByRole('region', { name: 'Action', exact: true }).getByLabel('Name').fill('Fetch items');
    const first = page.getByRole('region', { name: 'Step 1' });
    await first.getByLabel('Step name').fill('List items');
    await first.getByLabel('URL').fill('/items');
    await first.getByRole('textbox', { name: 'Captures (JSON)' }).fill('{ "token": { "source": "jsonpath", "path": "$.token" } }');
    await page.getByRole('button', { name: 'Add step' }).click();
    const second = page.getByRole('region', { name: 'Step 2' });
    await second.getByLabel('URL').fill('/echo?t={{ token }}');

    const dry = page.getByRole('region', { name: 'Dry run' });
    await dry.getByLabel('Web-task connection').click();
    await page.getByRole('option', { name: 'Loopback API' }).click();
    await dry.getByRole('button', { name: 'Run dry run' }).click();
    const r1 = page.getByRole('region', { name: 'Result of step 1' });
    await r1.getByText('success', { exact: true }).waitFor({ timeout: 20_000 });
    // The body is shown as text, markup included.
    await r1.getByText(/"<b>one<\/b>"/).waitFor();
    await r1.getByText(/"token": "t-42"/).first().waitFor();
    const r2 = page.getByRole('region', { name: 'Result of step 2' });
    await r2.getByText('echo /echo?t=t-42').waitFor();
    expect(service.seen.map((x) => x.authorization)).toEqual(['Bearer s3cret-token', 'Bearer s3cret-token']);
    await screenshot(page, 'action-webtask-dry-run-desktop');

    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForURL(/\/actions\/edit-webtask\/\d+$/);
    const id = Number(page.url().split('/').pop());
    const stored = await admin.call('GET', `/actions/webtask/${id}`);
    expect(stored.json.steps.map((x: { order: number; url: string }) => [x.order, x.url])).toEqual([[1, '/items'], [2, '/echo?t={{ token }}']]);
    expect(stored.json.steps[0].responseCapture).toEqual({ token: { source: 'jsonpath', path: '$.token' } });

    await page.reload();
    await expect.poll(() => page.getByRole('region', { name: 'Step 1' }).getByLabel('Step name').inputValue()).toBe('List items');
    await page.getByRole('link', { name: 'Back to actions' }).click();
    const row = page.getByRole('row').filter({ hasText: 'Fetch items' });
    await row.getByRole('button', { name: 'Enable' }).click();
    await page.getByText('Fetch items enabled.').waitFor();
    await row.getByRole('switch').or(row.getByRole('checkbox')).waitFor();
  });

  it('the editor fits a phone', async () => {
    const narrow = await signedInPage(s, ADMIN.email, ADMIN.password, { narrow: true });
    await narrow.goto(`${s.app}/actions/create-webtask`);
    await narrow.getByRole('region', { name: 'Step 1' }).getByRole('textbox', { name: 'Headers (JSON)' }).waitFor();
    await screenshot(narrow, 'action-webtask-editor-narrow');
    expect(await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
    await narrow.context().close();
  });
});
