// The test services that scripts/test.sh starts (PostgreSQL, the SSH
// server) reach the tests as environment variables; a test that needs one
// is skipped without it, unless the run demands every service.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import type { Page } from 'playwright-core';
import { freePort } from './harness';

export function serviceEnv(...names: string[]): Record<string, string> | null {
  const missing = names.filter((n) => !process.env[n]);
  if (missing.length === 0) return Object.fromEntries(names.map((n) => [n, process.env[n]!]));
  if (process.env.ORVALIS_TEST_REQUIRE_SERVICES) throw new Error(`test service missing: ${missing.join(', ')}`);
  return null;
}

// Admits a public key for the SSH server's test account, as an operator
// would paste it into authorized_keys; the returned function takes it out
// again (the account is shared by every checkout's tests).
export function authorizeSshKey(user: string, publicKey: string): () => void {
  const home = execFileSync('getent', ['passwd', user], { encoding: 'utf8' }).split(':')[5];
  const file = `${home}/.ssh/authorized_keys`;
  const line = publicKey.trim().split(/\s+/).slice(0, 2).join(' ');
  if (!readFileSync(file, 'utf8').split('\n').includes(line)) appendFileSync(file, `${line}\n`);
  return () => {
    const kept = readFileSync(file, 'utf8').split('\n').filter((l) => l !== line);
    writeFileSync(file, kept.join('\n'));
  };
}

// A loopback HTTP service that records what it was sent.
export interface Recorder {
  url: string;
  requests: { method: string; url: string; headers: http.IncomingHttpHeaders }[];
  close: () => Promise<void>;
}

export async function startHttpService(handle: (req: http.IncomingMessage, res: http.ServerResponse) => void): Promise<Recorder> {
  const requests: Recorder['requests'] = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers });
    handle(req, res);
  });
  const port = await freePort();
  await new Promise<void>((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  };
}

// Confirms the next browser confirm() of the page.
export function acceptNextDialog(page: Page): void {
  page.once('dialog', (d) => void d.accept());
}
