import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, initializeByApi, screenshot, setUp, signedInPage, type Setup } from './harness';
import { acceptNextDialog, authorizeSshKey, serviceEnv } from './services';

const ssh = serviceEnv('ORVALIS_TEST_SSH_HOST', 'ORVALIS_TEST_SSH_PORT', 'ORVALIS_TEST_SSH_USER');

describe.skipIf(!ssh)('shell connections', () => {
  let s: Setup;
  let revoke: (() => void) | undefined;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
  });
  afterAll(async () => {
    revoke?.();
    await s?.close();
  });

  it('an SSH connection with a generated key pair; clearing its key shows up live in all connections', async () => {
    const env = ssh!;
    const editor = await signedInPage(s, ADMIN.email, ADMIN.password);
    await editor.goto(`${s.app}/shell/add`);
    await editor.getByLabel('Name').fill('Web host');
    await editor.getByRole('radio', { name: 'SSH' }).check();
    await editor.getByLabel('Host', { exact: true }).fill(env.ORVALIS_TEST_SSH_HOST);
    await editor.getByLabel('Port', { exact: true }).fill(env.ORVALIS_TEST_SSH_PORT);
    await editor.getByLabel('User', { exact: true }).fill(env.ORVALIS_TEST_SSH_USER);
    await editor.getByRole('button', { name: 'Generate key pair' }).click();
    const publicKey = await editor.getByTestId('public-key').inputValue();
    expect(publicKey).toMatch(/^ssh-ed25519 [A-Za-z0-9+/=]+\s*$/);
    expect(await editor.getByLabel('Private key').inputValue()).toContain('BEGIN OPENSSH PRIVATE KEY');
    revoke = authorizeSshKey(env.ORVALIS_TEST_SSH_USER, publicKey);
    await editor.getByLabel('Check automatically').check();
    await editor.getByLabel('Check every (seconds)').fill('1');

    await editor.getByRole('button', { name: 'Test connection' }).click();
    await editor.getByTestId('test-result').filter({ hasText: 'ssh connectivity ok' }).waitFor({ timeout: 20_000 });
    await screenshot(editor, 'shell-editor');
    await editor.getByRole('button', { name: 'Save' }).click();
    const row = editor.getByTestId('shell-Web host');
    await row.waitFor();

    // The stored key, unseen by the page, is borrowed by the editor's test.
    await row.getByRole('link', { name: 'Edit' }).click();
    const key = editor.getByLabel('Private key');
    await key.waitFor();
    expect(await key.inputValue()).toBe('');
    expect(await key.getAttribute('data-secret-state')).toBe('set');
    expect(await editor.content()).not.toContain('PRIVATE KEY-----\n');
    await editor.getByRole('button', { name: 'Test connection' }).click();
    await editor.getByTestId('test-result').filter({ hasText: 'ssh connectivity ok' }).waitFor({ timeout: 20_000 });

    // The health checker probes it within its 15-second sweep.
    const all = await editor.context().newPage();
    await all.goto(`${s.app}/connections/all`);
    const health = all.getByTestId('connection-shell-Web host').getByTestId('health');
    await expect.poll(() => health.getAttribute('data-status'), { timeout: 45_000 }).toBe('ok');
    await all.evaluate(() => { (window as unknown as { stayed: boolean }).stayed = true; });
    await screenshot(all, 'connections-all');

    acceptNextDialog(editor);
    await editor.getByRole('button', { name: 'Clear stored private key' }).click();
    await editor.getByText('The stored private key was cleared.').waitFor();
    expect(await key.getAttribute('data-secret-state')).toBe('unset');

    await expect.poll(() => health.getAttribute('data-status'), { timeout: 45_000 }).toBe('error');
    expect(await all.evaluate(() => (window as unknown as { stayed?: boolean }).stayed)).toBe(true);

    await editor.reload();
    expect(await editor.getByLabel('Private key').getAttribute('data-secret-state')).toBe('unset');
    await editor.context().close();
  }, 180_000);

  it('localhost connection, duplicate, and the narrow layout', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password, { narrow: true });
    await page.goto(`${s.app}/shell/add`);
    await page.getByLabel('Name').fill('Here');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await page.getByTestId('test-result').filter({ hasText: 'localhost connectivity ok' }).waitFor();
    await page.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('shell-Here');
    await row.getByRole('button', { name: 'Duplicate' }).click();
    await page.getByTestId('shell-Copy Of Here').waitFor();
    await screenshot(page, 'shell-list-narrow');
    await page.goto(`${s.app}/connections/all`);
    await page.getByTestId('connection-shell-Here').waitFor();
    await screenshot(page, 'connections-all-narrow');
    await page.context().close();
  });
});
