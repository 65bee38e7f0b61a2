import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, initializeByApi, newContext, screenshot, setUp, signIn, signedInPage, type ApiClient, type Setup } from './harness';
import { startHttpService, type Recorder } from './services';
import { defaultScheduleForm, scheduleDocument, type ScheduleForm } from '../src/lib/schedule';

// Jobs of web-task actions against a loopback service: /work answers after
// a moment (long enough to watch the run live), /hang only when the test
// ends.
const pad = (n: number) => String(n).padStart(2, '0');
const localInput = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;

function nextAt(from: Date, hour: number, minute: number, weekday?: number): number {
  const d = new Date(from);
  d.setSeconds(0, 0);
  const k = new Date(d);
  k.setHours(hour, minute, 0, 0);
  while (k < d || (weekday !== undefined && k.getDay() !== weekday)) k.setDate(k.getDate() + 1);
  return k.getTime();
}

async function choose(page: Page, label: string, option: string) {
  await page.getByRole('combobox', { name: label }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

describe('jobs and runs', () => {
  let s: Setup;
  let admin: ApiClient;
  let service: Recorder;
  const hanging: (() => void)[] = [];
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    service = await startHttpService((req, res) => {
      if (req.url === '/hang') {
        hanging.push(() => res.end());
        return;
      }
      setTimeout(() => { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.end('worked'); }, 3_000);
    });
    const conn = await admin.call('POST', '/connections/webtask', { name: 'Service', baseUrl: service.url, authType: 'none' });
    expect(conn.status).toBe(200);
    for (const [name, url] of [['Call work', '/work'], ['Call hang', '/hang']]) {
      const a = await admin.call('POST', '/actions/webtask', { name, steps: [{ stepOrder: 1, name: 'call', method: 'GET', url, timeoutSeconds: 120 }] });
      expect(a.status).toBe(200);
      expect((await admin.call('PATCH', `/actions/webtask/${a.json.id}`, { enabled: true })).status).toBe(204);
    }
  });
  afterAll(async () => {
    hanging.forEach((f) => f());
    await s?.close();
    await service?.close();
  });

  async function newJob(page: Page, name: string, schedule: (p: Page) => Promise<void>) {
    await page.goto(`${s.app}/jobs/create`);
    await page.getByLabel('Name').fill(name);
    await choose(page, 'Target kind', 'Web task');
    await choose(page, 'Action', 'Call work');
    await choose(page, 'Connection', 'Service');
    await schedule(page);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByTestId(`job-${name}`).waitFor();
  }

  it('cron, weekly and one-time jobs show the next run the server computes', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    const started = new Date();
    await newJob(page, 'Nightly', async (p) => {
      await p.getByRole('button', { name: 'Recurring' }).click();
      await p.getByRole('button', { name: 'Cron expression' }).click();
      await p.getByLabel('Cron expression').fill('0 3 * * *');
    });
    await newJob(page, 'Weekly', async (p) => {
      await p.getByRole('button', { name: 'Recurring' }).click();
      await choose(p, 'Unit', 'weeks');
      await p.getByLabel('At time').fill('09:30');
      await p.getByLabel('Wednesday').check();
      await p.getByLabel('Monday').uncheck();
      await screenshot(p, 'jobs-editor');
    });
    const tomorrow = new Date(started);
    tomorrow.setDate(tomorrow.getDate() + 1);
    tomorrow.setHours(10, 0, 0, 0);
    await newJob(page, 'Once', async (p) => {
      await p.getByRole('button', { name: 'Once' }).click();
      await p.getByLabel('Run at').fill(localInput(tomorrow));
    });

    const jobs = (await admin.call('GET', '/jobs')).json as { name: string; nextRunAt: string; schedule: unknown }[];
    const byName = Object.fromEntries(jobs.map((j) => [j.name, j]));
    const want: Record<string, number> = { Nightly: nextAt(started, 3, 0), Weekly: nextAt(started, 9, 30, 3), Once: tomorrow.getTime() };
    for (const [name, at] of Object.entries(want)) {
      expect(Date.parse(byName[name].nextRunAt), name).toBe(at);
      expect(await page.getByTestId(`job-${name}`).getByTestId('next-run').getAttribute('data-value')).toBe(byName[name].nextRunAt);
    }
    expect(byName.Weekly.schedule).toMatchObject({ kind: 'recurring', mode: 'structured',
      rule: { freq: 'week', interval: 1, time: '09:30', weekdays: [3] } });
    expect(byName.Nightly.schedule).toMatchObject({ kind: 'recurring', mode: 'cron', cron: '0 3 * * *' });
    await screenshot(page, 'jobs-list');

    // The editor opens the stored document as it was written.
    await page.getByTestId('job-Weekly').getByRole('link', { name: 'Edit' }).click();
    expect(await page.getByLabel('At time').inputValue()).toBe('09:30');
    expect(await page.getByLabel('Wednesday').isChecked()).toBe(true);
    // Two variables of one name are refused before anything is sent.
    const writes: string[] = [];
    page.on('request', (r) => { if (r.method() !== 'GET' && new URL(r.url()).pathname.startsWith('/jobs')) writes.push(r.url()); });
    for (const v of ['region', 'region']) {
      await page.getByRole('button', { name: 'Add variable' }).click();
      await page.getByLabel('Name', { exact: true }).last().fill(v);
    }
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'The variable region is defined twice.' }).waitFor();
    expect(writes).toEqual([]);
    await page.context().close();
  });

  // The editor's document of every kind and frequency, read by the server.
  // The series start in 2030 (Tuesday 1 January) in New York's winter
  // offset, so each next run is the first at or after the start.
  it.each<[string, Partial<ScheduleForm>, string | null]>([
    ['manual', { kind: 'manual' }, null],
    ['once', { kind: 'single', runAt: '2030-06-01T12:00' }, '2030-06-01T12:00:00-04:00'],
    ['cron', { mode: 'cron', cron: '0 3 * * *' }, '2030-01-01T03:00:00-05:00'],
    ['every 15 minutes', { freq: 'minute', interval: 15 }, '2030-01-01T00:00:00-05:00'],
    ['every 2 hours at :15', { freq: 'hour', interval: 2, minuteMark: 15 }, '2030-01-01T00:15:00-05:00'],
    ['every day at 09:00', { freq: 'day', time: '09:00' }, '2030-01-01T09:00:00-05:00'],
    ['weekly on Wednesday', { freq: 'week', time: '09:30', weekdays: [3] }, '2030-01-02T09:30:00-05:00'],
    ['monthly on the 15th', { freq: 'month', dateMode: 'date', days: [15], time: '10:00' }, '2030-01-15T10:00:00-05:00'],
    ['monthly, last Friday', { freq: 'month', dateMode: 'ordinal', ordinal: 'last', weekday: 5, time: '10:00' }, '2030-01-25T10:00:00-05:00'],
    ['yearly on 29 February', { freq: 'year', dateMode: 'date', months: [2], day: 29, time: '08:00' }, '2030-02-28T08:00:00-05:00'],
    ['yearly, fourth Thursday of November', { freq: 'year', dateMode: 'ordinal', months: [11], ordinal: 'fourth', weekday: 4, time: '18:00' },
      '2030-11-28T18:00:00-05:00'],
  ])('the server\'s next run of a %s document', async (name, patch, want) => {
    const zone = 'America/New_York';
    const form = { ...defaultScheduleForm(new Date(), zone), kind: 'recurring' as const, mode: 'structured' as const,
      startAt: '2030-01-01T00:00', ...patch };
    const actions = (await admin.call('GET', '/actions/webtask')).json as { id: number }[];
    const conns = (await admin.call('GET', '/connections/webtask')).json as { id: number }[];
    const made = await admin.call('POST', '/jobs', { name: `doc ${name}`, target_kind: 'webtask', action_id: actions[0].id,
      webtask_connection_id: conns[0].id, schedule: scheduleDocument(form, zone) });
    expect(made.status).toBe(200);
    const job = (await admin.call('GET', `/jobs/${made.json.id}`)).json as { nextRunAt: string | null };
    expect(job.nextRunAt === null ? null : Date.parse(job.nextRunAt)).toBe(want === null ? null : Date.parse(want));
    expect((await admin.call('DELETE', `/jobs/${made.json.id}`)).status).toBe(204);
  });

  it('run now: the live detail follows the run to its finish, the panel closes 15 s later, and a rerun opens the new run', async () => {
    const context = await newContext(s.browser);
    const page = await context.newPage();
    await page.clock.install();
    await signIn(page, s.app, ADMIN.email, ADMIN.password);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.goto(`${s.app}/jobs/list`);
    await page.getByTestId('job-Nightly').getByRole('button', { name: 'Run now' }).click();
    const link = page.getByTestId('queued-run');
    const runId = await link.innerText();
    await link.click();
    await page.waitForURL(`**/runs/${runId}`);

    const panel = page.getByTestId('live-progress');
    await panel.waitFor();
    await screenshot(page, 'run-detail-live');
    const status = page.getByTestId('detail-status');
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('success');
    await panel.getByText('RunFinished').waitFor();
    await page.getByTestId('step-1').getByTestId('response').getByText('worked').waitFor();
    await page.clock.fastForward(13_000);
    expect(await panel.isVisible()).toBe(true);
    await page.clock.fastForward(3_000);
    await panel.waitFor({ state: 'detached' });
    await screenshot(page, 'run-detail');

    await page.getByRole('button', { name: 'Rerun' }).click();
    await page.waitForURL((u) => u.pathname.startsWith('/runs/') && !u.pathname.endsWith(runId));
    await page.getByTestId('live-progress').waitFor();
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('success');
    await context.close();
  });

  it('the run list follows new runs live; a second run now is refused; a running web step can be cancelled', async () => {
    const jobs = (await admin.call('GET', '/jobs')).json as { id: number; name: string }[];
    const actions = (await admin.call('GET', '/actions/webtask')).json as { id: number; name: string }[];
    const conns = (await admin.call('GET', '/connections/webtask')).json as { id: number }[];
    const slow = await admin.call('POST', '/jobs', { name: 'Hangs', target_kind: 'webtask', webtask_connection_id: conns[0].id,
      action_id: actions.find((a) => a.name === 'Call hang')!.id, schedule: { kind: 'manual' } });
    expect(slow.status).toBe(200);

    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/runs`);
    await page.getByRole('table', { name: 'Runs' }).waitFor();
    const queued = await admin.call('POST', `/jobs/${jobs.find((j) => j.name === 'Once')!.id}/runNow`);
    const row = page.getByTestId(`run-${queued.json.runId}`);
    await row.waitFor({ timeout: 10_000 });
    await expect.poll(() => row.getByTestId('run-status').innerText(), { timeout: 20_000 }).toBe('success');
    await screenshot(page, 'runs-list');

    const hang = await admin.call('POST', `/jobs/${slow.json.id}/runNow`);
    // A second run of a job that is still running is refused, with the server's reason.
    await page.goto(`${s.app}/jobs/list`);
    await page.getByTestId('job-Hangs').getByRole('button', { name: 'Run now' }).click();
    await page.getByRole('alert').filter({ hasText: 'Failed to queue job run: cannot enqueue job: job is already queued or running' }).waitFor();

    await page.goto(`${s.app}/runs/${hang.json.runId}`);
    const status = page.getByTestId('detail-status');
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('running');
    await page.getByRole('button', { name: 'Cancel run' }).click();
    await page.getByText('Cancellation requested.').waitFor();
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('canceled');
    expect(await page.getByRole('button', { name: 'Cancel run' }).count()).toBe(0);
    await page.context().close();
  });

  it('a long shell step is cancelled while it runs, and its output is shown as text', async () => {
    const local = await admin.call('POST', '/shell/connections', { name: 'This host', mode: 'localhost' });
    expect(local.status).toBe(200);
    const action = await admin.call('POST', '/shell/actions', { name: 'Sleep long', steps: [{ order: 0, name: 'sleep', runMode: 'command',
      command: 'echo "<b>started</b>"; sleep 120', shellPath: '/bin/sh', outputCaptureMaxBytes: 65536, outputTruncation: 'tail' }] });
    expect(action.status).toBe(200);
    const job = await admin.call('POST', '/jobs', { name: 'Sleeps', target_kind: 'shell', shell_connection_id: local.json.id,
      action_id: action.json.id, schedule: { kind: 'manual' } });
    expect(job.status).toBe(200);

    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/jobs/list`);
    await page.getByTestId('job-Sleeps').getByRole('button', { name: 'Run now' }).click();
    await page.getByTestId('queued-run').click();
    const status = page.getByTestId('detail-status');
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('running');
    await page.getByRole('button', { name: 'Cancel run' }).click();
    await page.getByText('Cancellation requested.').waitFor();
    await expect.poll(() => status.getAttribute('data-status'), { timeout: 20_000 }).toBe('canceled');
    const step = page.getByTestId('step-1');
    await expect.poll(() => step.getByTestId('run-status').innerText(), { timeout: 20_000 }).toBe('canceled');
    await page.getByTestId('run-message').waitFor();
    await step.getByText('Command', { exact: true }).waitFor();
    await step.getByText('echo "<b>started</b>"; sleep 120', { exact: true }).waitFor();
    await step.getByTestId('step-stdout').getByText('<b>started</b>', { exact: true }).waitFor();
    expect(await step.locator('b').count()).toBe(0);
    await screenshot(page, 'run-detail-shell');
    await page.context().close();
  });

  it('a SQL job\'s run shows its statement and rows', async () => {
    const file = path.join(s.server.dataDir, 'jobs.db');
    writeFileSync(file, '');
    const conn = await admin.call('POST', '/connections', { name: 'Jobs DB', driver: 'sqlite', dsn: `file:${file}` });
    expect(conn.status).toBe(200);
    const action = await admin.call('POST', '/actions', { name: 'Count', dialect: 'generic',
      steps: [{ order: 0, name: 'count', sqlText: 'SELECT 1 AS one UNION SELECT 2' }] });
    expect(action.status).toBe(200);
    const job = await admin.call('POST', '/jobs', { name: 'Counts', target_kind: 'database', connection_id: conn.json.id,
      action_id: action.json.id, schedule: { kind: 'manual' } });
    const queued = await admin.call('POST', `/jobs/${job.json.id}/runNow`);
    expect(queued.status).toBe(200);

    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/runs/${queued.json.runId}`);
    await expect.poll(() => page.getByTestId('detail-status').getAttribute('data-status'), { timeout: 20_000 }).toBe('success');
    const step = page.getByTestId('step-1');
    await step.getByText('SELECT 1 AS one UNION SELECT 2', { exact: true }).waitFor();
    await step.getByText('Rows: 2').waitFor();
    await page.context().close();
  });

  it('narrow screens: the job list, editor and run list', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password, { narrow: true });
    for (const [p, name] of [['/jobs/list', 'jobs-list-narrow'], ['/jobs/create', 'jobs-editor-narrow'], ['/runs', 'runs-list-narrow']]) {
      await page.goto(`${s.app}${p}`);
      await page.getByRole('heading', { level: 1 }).waitFor();
      await page.waitForTimeout(300);
      expect(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), p).toBeLessThanOrEqual(0);
      await screenshot(page, name);
    }
    await page.context().close();
  });
});
