import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { ADMIN, initializeByApi, screenshot, signedInPage, setUp, type ApiClient, type Setup } from './harness';

// The SQL and shell editors: the checks while typing and the dry runs, on
// a SQLite file and the server's own shell.
describe('SQL and shell actions', () => {
  let s: Setup;
  let admin: ApiClient;
  let page: Page;
  let dir: string;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    dir = mkdtempSync(path.join(os.tmpdir(), 'orvalis-e2e-actions-'));
    // An empty file is an empty SQLite database; the driver opens only files that exist.
    writeFileSync(path.join(dir, 'scratch.db'), '');
    const db = await admin.call('POST', '/connections', { name: 'Scratch SQLite', driver: 'sqlite', dsn: path.join(dir, 'scratch.db'),
      enabled: true });
    expect(db.status, db.text).toBe(200);
    const sh = await admin.call('POST', '/shell/connections', { name: 'This server', mode: 'localhost', enabled: true });
    expect(sh.status, sh.text).toBe(200);
    page = await signedInPage(s, ADMIN.email, ADMIN.password);
  });
  afterAll(async () => {
    await s?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  // Picks an entry of a select and waits until the select shows it.
  const choose = async (scope: Locator, label: string, option: string) => {
    const select = scope.getByRole('combobox', { name: label });
    await select.click();
    await page.getByRole('option', { name: option, exact: true }).click();
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    await expect.poll(() => select.innerText()).toBe(option);
  };
  const chooseConnection = (label: string, name: string) => choose(page.getByRole('region', { name: 'Dry run' }), label, name);

  it('SQL: the check shows a syntax issue while typing; the dry run shows rows and captures', async () => {
    await page.goto(`${s.app}/actions/create`);
    await page.getByRole('region', { name: 'Action', exact: true }).getByLabel('Name').fill('Answer');
    const step1 = page.getByRole('region', { name: 'Step 1' });
    const sql1 = step1.getByRole('textbox', { name: 'SQL' });
    await sql1.fill('SELEC 40 + 2 AS answer');
    await expect.poll(() => step1.getByTestId('step-check').innerText(), { timeout: 15_000 }).toMatch(/^line 1:\d+ /);
    await sql1.fill("SELECT 40 + 2 AS answer, '<b>x</b>' AS label");
    await step1.getByText('SQL: no problems found.').waitFor({ timeout: 15_000 });
    await step1.getByRole('textbox', { name: 'Captures (JSON)' }).fill('{ "answer": { "source": "column", "name": "answer" } }');

    await page.getByRole('button', { name: 'Add step' }).click();
    const step2 = page.getByRole('region', { name: 'Step 2' });
    await step2.getByRole('textbox', { name: 'SQL' }).fill('SELECT {{ answer }} * 2 AS doubled');
    await step2.getByText('template variable "answer" is defined in SQL but not provided').waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Dry run' }).getByRole('textbox', { name: 'Test variables (JSON)' }).fill('{ "answer": 1 }');
    await step2.getByText('SQL: no problems found.').waitFor({ timeout: 15_000 });

    await chooseConnection('Database connection', 'Scratch SQLite');
    await page.getByRole('button', { name: 'Run dry run' }).click();
    const r1 = page.getByRole('region', { name: 'Result of step 1' });
    await r1.getByText('success', { exact: true }).waitFor({ timeout: 20_000 });
    await r1.getByRole('table', { name: 'Result rows' }).getByRole('cell', { name: '<b>x</b>' }).waitFor();
    await r1.getByText(/"answer": 42/).waitFor();
    // The captured value, not the test variable, reaches the second step.
    await page.getByRole('region', { name: 'Result of step 2' }).getByRole('cell', { name: '84' }).waitFor();
    await screenshot(page, 'action-sql-dry-run-desktop');

    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForURL(/\/actions\/edit\/\d+$/);
    const stored = (await admin.call('GET', `/actions/${page.url().split('/').pop()}`)).json;
    expect(stored.dialect).toBe('generic');
    expect(stored.steps.map((x: { order: number }) => x.order)).toEqual([0, 1]);
  });

  it('shell: the syntax check refuses an open if; the dry run passes a capture on', async () => {
    await page.goto(`${s.app}/actions/create-shell`);
    await page.getByRole('region', { name: 'Action', exact: true }).getByLabel('Name').fill('Version');
    const step1 = page.getByRole('region', { name: 'Step 1' });
    await choose(step1, 'Runs', 'A script');
    const script = step1.getByRole('textbox', { name: 'Script' });
    await script.fill('if true; then\n  echo v12\n');
    await expect.poll(() => step1.getByTestId('step-check').innerText(), { timeout: 15_000 }).toMatch(/unexpected|expecting|syntax/i);
    await script.fill('if true; then\n  echo v12\nfi\n');
    await step1.getByText('Syntax: no problems found.').waitFor({ timeout: 15_000 });
    await step1.getByRole('textbox', { name: 'Captures (JSON)' })
      .fill('{ "ver": { "source": "regex", "pattern": "v(\\\\d+)", "group": 1 } }');

    await page.getByRole('button', { name: 'Add step' }).click();
    const step2 = page.getByRole('region', { name: 'Step 2' });
    await step2.getByRole('textbox', { name: 'Command' }).fill('echo "version {{ ver }}"');
    await choose(step2, 'Expectation', 'Output contains');
    await step2.getByLabel('Text', { exact: true }).fill('version 12');

    await chooseConnection('Shell connection', 'This server');
    await page.getByRole('button', { name: 'Run dry run' }).click();
    const r2 = page.getByRole('region', { name: 'Result of step 2' });
    await r2.getByText('success', { exact: true }).waitFor({ timeout: 20_000 });
    await r2.getByText('version 12', { exact: true }).first().waitFor();
    await screenshot(page, 'action-shell-dry-run-desktop');

    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForURL(/\/actions\/edit-shell\/\d+$/);
    const stored = (await admin.call('GET', `/shell/actions/${page.url().split('/').pop()}`)).json;
    expect(stored.steps.map((x: { runMode: string; scriptText: string | null; command: string | null }) =>
      [x.runMode, x.scriptText, x.command])).toEqual([['script', 'if true; then\n  echo v12\nfi\n', null], ['command', null, 'echo "version {{ ver }}"']]);
  });
});
