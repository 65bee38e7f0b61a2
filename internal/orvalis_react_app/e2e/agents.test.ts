import { spawn, type ChildProcess } from 'node:child_process';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ADMIN, initializeByApi, newContext, screenshot, signIn, signedInPage, setUp, type ApiClient, type Setup } from './harness';

// The test agent built beside the server: it enrols, connects and prints
// what happens as JSON lines.
function testAgentPath(): string {
  const p = process.env.ORVALIS_TEST_AGENT ?? path.join(path.dirname(process.env.ORVALIS_EXE ??
    path.resolve(import.meta.dirname, '../../../build/bin/orvalis')), 'orvalis-test-agent');
  if (!existsSync(p)) throw new Error(`orvalis-test-agent not found at ${p}; set ORVALIS_TEST_AGENT`);
  return p;
}

interface AgentLine { event: string; uuid?: string; type?: string; requestId?: string }

function startAgent(port: number, dir: string, name: string) {
  const child: ChildProcess = spawn(testAgentPath(), ['--agent-port', String(port), '--dir', dir, '--name', name, '--enrol'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines: AgentLine[] = [];
  let rest = '';
  child.stdout!.on('data', (c: Buffer) => {
    rest += c.toString('utf8');
    const parts = rest.split('\n');
    rest = parts.pop() ?? '';
    for (const p of parts) if (p.trim()) lines.push(JSON.parse(p));
  });
  const seen = (match: (l: AgentLine) => boolean) =>
    expect.poll(() => lines.find(match), { timeout: 20_000 }).toBeTruthy();
  return { lines, seen, stop: () => child.kill('SIGTERM') };
}

// A registration request filed straight on the agent port, with every host
// fact an agent may report.
function register(port: number, name: string): Promise<{ requestId: string; uuid: string }> {
  const uuid = randomUUID();
  const raw = generateKeyPairSync('ed25519').publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const body = JSON.stringify({ name, uuid, version: '1.0.0', publicKey: Buffer.from(raw).toString('base64'),
    metadata: { os: 'linux', os_type: 'debian', os_version: '12', arch: 'amd64', user: '<i>svc-agent</i>' } });
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, path: '/agent/register', method: 'POST', rejectUnauthorized: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => (res.statusCode === 200 ? resolve({ ...JSON.parse(text), uuid }) : reject(new Error(`${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('agents', () => {
  let s: Setup;
  let admin: ApiClient;
  let dir: string;
  beforeAll(async () => {
    s = await setUp();
    admin = await initializeByApi(s.server);
    dir = mkdtempSync(path.join(os.tmpdir(), 'orvalis-e2e-agent-'));
  });
  afterAll(async () => {
    await s?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('the test agent enrols, is approved and comes online; restart reaches it; delete previews and unbinds its connections', async () => {
    const page = await signedInPage(s, ADMIN.email, ADMIN.password);
    await page.goto(`${s.app}/agents`);
    await page.getByRole('heading', { name: 'Agents', level: 1 }).waitFor();
    const agent = startAgent(s.server.agentPort, dir, 'edge-e2e');
    try {
      await agent.seen((l) => l.event === 'registered');
      const uuid = agent.lines.find((l) => l.event === 'registered')!.uuid!;
      const dialog = page.getByRole('dialog', { name: 'Agent registration request' });
      for (const fact of ['edge-e2e', uuid, '127.0.0.1', 'linux']) await dialog.getByRole('cell', { name: fact, exact: true }).waitFor();
      await dialog.getByText(/Expires in [45]:\d\d/).waitFor();
      await screenshot(page, 'agent-registration-dialog-desktop');
      await dialog.getByRole('button', { name: 'Approve' }).click();
      await dialog.waitFor({ state: 'detached' });
      await agent.seen((l) => l.event === 'connected');
      const row = page.getByTestId(`agent-${uuid}`);
      await row.getByText('Online', { exact: true }).waitFor({ timeout: 20_000 });
      await screenshot(page, 'agents-desktop');

      // A connection that runs through the agent.
      const conn = await admin.call('POST', '/connections/webtask', { name: 'Through the agent', baseUrl: 'http://127.0.0.1:9',
        authType: 'none', agentUuid: uuid, enabled: true });
      expect(conn.status, conn.text).toBe(200);

      await row.getByRole('link', { name: 'edge-e2e' }).click();
      await page.getByRole('heading', { name: 'edge-e2e', level: 1 }).waitFor();
      await page.getByRole('button', { name: 'Restart agent' }).click();
      await page.getByText('Restart sent to the agent.').waitFor();
      await agent.seen((l) => l.event === 'frame' && l.type === 'agent.restart');
      // This server knows no release manifest, so there is nothing to update to.
      await page.getByRole('button', { name: 'Update agent' }).click();
      await page.getByText('no update available').waitFor();
      await screenshot(page, 'agent-detail-desktop');

      await page.getByRole('button', { name: 'Delete agent' }).click();
      const confirm = page.getByRole('dialog', { name: 'Delete edge-e2e?' });
      await confirm.getByRole('list', { name: 'Bound connections' }).getByText('Through the agent').waitFor();
      await confirm.getByRole('button', { name: 'Delete and unbind' }).click();
      await page.getByText('Agent deleted, 1 connection(s) unbound.').waitFor();
      await agent.seen((l) => l.event === 'frame' && l.type === 'agent.deleted');
      expect((await admin.call('GET', '/agents')).json).toEqual([]);
      expect((await admin.call('GET', `/connections/webtask/${conn.json.id}`)).json.agentUuid).toBeNull();
    } finally {
      agent.stop();
      await page.context().close();
    }
  });

  it('a request left unanswered shows every reported fact and times out with the clock fast-forwarded', async () => {
    const context = await newContext(s.browser, { narrow: true });
    const page = await context.newPage();
    await page.clock.install();
    await signIn(page, s.app, ADMIN.email, ADMIN.password);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    const req = await register(s.server.agentPort, 'edge-late');
    const dialog = page.getByRole('dialog', { name: 'Agent registration request' });
    await dialog.getByText('Expires in 5:00').waitFor();
    for (const fact of ['edge-late', req.uuid, '127.0.0.1', 'linux', 'debian', '12', 'amd64', '<i>svc-agent</i>']) {
      await dialog.getByRole('cell', { name: fact, exact: true }).waitFor();
    }
    await screenshot(page, 'agent-registration-dialog-narrow');
    await page.clock.fastForward(301_000);
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Agent registration request timed out. Please try again from the agent.').waitFor();
    await context.close();
  });
});
