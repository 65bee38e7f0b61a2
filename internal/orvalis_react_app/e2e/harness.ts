// Runs the real server executable on a temporary data directory and drives
// Debian's Chromium against it with playwright-core.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const appDir = path.resolve(import.meta.dirname, '..');
export const distDir = process.env.ORVALIS_WEBAPP_DIST ?? path.join(appDir, 'dist');
export const artifactsDir = path.join(appDir, 'e2e', 'artifacts');

function executable(): string {
  const exe = process.env.ORVALIS_EXE ?? path.resolve(appDir, '../../build/bin/orvalis');
  if (!existsSync(exe)) throw new Error(`orvalis executable not found at ${exe}; set ORVALIS_EXE`);
  return exe;
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as net.AddressInfo;
      s.close(() => resolve(port));
    });
  });
}

export interface Server {
  dataDir: string;
  env: NodeJS.ProcessEnv;
  httpPort: number;
  httpsPort: number;
  agentPort: number;
  http: string;
  https: string;
  lines: string[];
  adminCode: string;
  // Waits for a line of standard output matching `re` (past lines count).
  waitFor: (re: RegExp, ms?: number) => Promise<RegExpMatchArray>;
  stop: () => Promise<void>;
}

interface Spawned {
  child: ChildProcess;
  lines: string[];
  waitFor: (re: RegExp, ms?: number) => Promise<RegExpMatchArray>;
}

function run(args: string[], env: NodeJS.ProcessEnv): Spawned {
  const child = spawn(executable(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines: string[] = [];
  const waiters: { re: RegExp; resolve: (m: RegExpMatchArray) => void }[] = [];
  let rest = '';
  const take = (chunk: Buffer) => {
    rest += chunk.toString('utf8');
    const parts = rest.split('\n');
    rest = parts.pop() ?? '';
    for (const line of parts) {
      lines.push(line);
      for (const w of [...waiters]) {
        const m = line.match(w.re);
        if (m) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(m);
        }
      }
    }
  };
  child.stdout!.on('data', take);
  child.stderr!.on('data', take);
  const waitFor = (re: RegExp, ms = 30_000) =>
    new Promise<RegExpMatchArray>((resolve, reject) => {
      for (const line of lines) {
        const m = line.match(re);
        if (m) return resolve(m);
      }
      const timer = setTimeout(() => reject(new Error(`no line matching ${re} within ${ms} ms:\n${lines.slice(-30).join('\n')}`)), ms);
      waiters.push({ re, resolve: (m) => { clearTimeout(timer); resolve(m); } });
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited (${code}) before ${re}:\n${lines.slice(-30).join('\n')}`)); });
    });
  return { child, lines, waitFor };
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  await new Promise<void>((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 10_000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

// A fresh server: first started once so that its store exists, then given
// an update manifest address on a closed loopback port (no page waits on
// the vendor's address), then started for the test.
export async function startServer(): Promise<Server> {
  const root = mkdtempSync(path.join(os.tmpdir(), 'orvalis-e2e-'));
  const dataDir = path.join(root, 'data');
  mkdirSync(path.join(root, 'rpc'), { recursive: true });
  const [httpPort, httpsPort, agentPort, closedPort] = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
  const env = { ...process.env, RPC_SOCKET_PATH: path.join(root, 'rpc', 'orvalis-rpc.sock') };
  const args = ['run', '-D', dataDir, '--force-http-port', String(httpPort), '--force-https-port', String(httpsPort),
    '--force-agent-port', String(agentPort)];

  const first = run(args, env);
  await first.waitFor(/orvalis is running\./);
  await stopChild(first.child);
  const saved = spawnSync(executable(), ['-D', dataDir, 'settings', 'save', 'updater_manifest_url',
    `https://127.0.0.1:${closedPort}/latest.json`], { env, encoding: 'utf8' });
  if (saved.status !== 0) throw new Error(`settings save failed: ${saved.stdout}${saved.stderr}`);

  const s = run(args, env);
  await s.waitFor(/orvalis is running\./);
  const code = await s.waitFor(/Admin login code: ([a-z0-9]{4} [a-z0-9]{4} [a-z0-9]{4})/);
  return {
    dataDir, env, httpPort, httpsPort, agentPort,
    http: `http://127.0.0.1:${httpPort}`,
    https: `https://127.0.0.1:${httpsPort}`,
    lines: s.lines,
    adminCode: code[1],
    waitFor: s.waitFor,
    stop: async () => {
      await stopChild(s.child);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Whether the server itself serves the built application (it embeds it).
export async function servesApp(origin: string): Promise<boolean> {
  try {
    const res = await fetch(`${origin}/`, { headers: { Accept: 'text/html' } });
    return res.ok && (await res.text()).includes('/assets/index-');
  } catch {
    return false;
  }
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.woff': 'font/woff', '.woff2': 'font/woff2',
};
const PASS = new Set(['/sse', '/logout', '/server/status']);
const SKIP = ['/activity/export', '/feedback/attachments/', '/agent/update/'];

// Until the server embeds the application: the built files from dist/ and
// every other request handed to the real server, with Host and Origin set
// to its own so its same-origin checks hold.
export async function startFrontProxy(target: string): Promise<{ origin: string; close: () => Promise<void> }> {
  const t = new URL(target);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const file = path.join(distDir, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    const isFile = url.pathname !== '/' && file.startsWith(distDir) && existsSync(file) && statSync(file).isFile();
    const wantsPage = req.method === 'GET' && (req.headers.accept ?? '').includes('text/html') && !PASS.has(url.pathname) &&
      !SKIP.some((p) => url.pathname.startsWith(p));
    if (isFile || wantsPage) {
      const served = isFile ? file : path.join(distDir, 'index.html');
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(served)] ?? 'application/octet-stream' });
      createReadStream(served).pipe(res);
      return;
    }
    const headers = { ...req.headers, host: t.host };
    if (headers.origin) headers.origin = t.origin;
    if (headers.referer) delete headers.referer;
    const up = http.request({ host: t.hostname, port: t.port, method: req.method, path: req.url, headers }, (ur) => {
      res.writeHead(ur.statusCode ?? 502, ur.headers);
      ur.pipe(res);
    });
    up.on('error', () => { if (!res.headersSent) res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  const port = await freePort();
  await new Promise<void>((r) => server.listen(port, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  };
}

function chromiumPath(): string {
  if (process.env.ORVALIS_CHROMIUM) return process.env.ORVALIS_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH (Debian package chromium); set ORVALIS_CHROMIUM');
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export async function newContext(browser: Browser, opts: { narrow?: boolean } = {}): Promise<BrowserContext> {
  return browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: opts.narrow ? { width: 390, height: 844 } : { width: 1366, height: 900 },
  });
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true });
}

// The whole of a test file: one server, the address the pages use and a
// browser; `close` ends all of them.
export interface Setup {
  server: Server;
  app: string;
  browser: Browser;
  embedded: boolean;
  close: () => Promise<void>;
}

export async function setUp(): Promise<Setup> {
  const server = await startServer();
  const embedded = await servesApp(server.http);
  const proxy = embedded ? null : await startFrontProxy(server.http);
  const browser = await launchBrowser();
  return {
    server, browser, embedded,
    app: proxy?.origin ?? server.http,
    close: async () => {
      await browser.close().catch(() => undefined);
      await proxy?.close();
      await server.stop();
    },
  };
}

// A node-side client of the API with its own cookie, for arranging state.
export class ApiClient {
  cookie = '';
  constructor(readonly origin: string) {}

  async call(method: string, p: string, body?: unknown): Promise<{ status: number; json: any; text: string }> {
    const res = await fetch(`${this.origin}${p}`, {
      method,
      headers: { ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const set = res.headers.get('set-cookie');
    if (set) this.cookie = set.split(';')[0];
    const text = await res.text();
    let json: any = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, json, text };
  }

  async adminCode(code: string) {
    return this.call('GET', `/auth/settings/${encodeURIComponent(code)}`);
  }
  async login(email: string, password: string) {
    return this.call('POST', '/auth/login', { email, password });
  }
}

export const ADMIN = { name: 'Ada Admin', email: 'admin@example.com', password: 'admin-password' };

// The first run done through the API: the first administrator, both
// listeners kept. Returns a client signed in as that administrator.
export async function initializeByApi(server: Server): Promise<ApiClient> {
  const setup = new ApiClient(server.http);
  if ((await setup.adminCode(server.adminCode)).status !== 200) throw new Error('admin code refused');
  const init = await setup.call('POST', '/initialize', { ...ADMIN, serverUrl: server.http });
  if (init.status !== 200) throw new Error(`initialize: ${init.status} ${init.text}`);
  await setup.call('POST', '/initialize/finalize', { disable: 'none' });
  const admin = new ApiClient(server.http);
  const login = await admin.login(ADMIN.email, ADMIN.password);
  if (login.status !== 200) throw new Error(`login: ${login.status} ${login.text}`);
  return admin;
}

export async function signIn(page: Page, app: string, email: string, password: string): Promise<void> {
  await page.goto(`${app}/`);
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// Runs a command of the executable against the running server.
export function command(server: Server, ...args: string[]): { status: number | null; stdout: string; stderr: string } {
  return spawnSync(executable(), ['-D', server.dataDir, ...args], { env: server.env, encoding: 'utf8' });
}

// A fresh admin code from the running server, as `orvalis adminCode` prints it.
export function newAdminCode(server: Server): string {
  const r = command(server, 'adminCode');
  const m = `${r.stdout}`.match(/Admin login code: ([a-z0-9]{4} [a-z0-9]{4} [a-z0-9]{4})/);
  if (!m) throw new Error(`adminCode printed no code: ${r.stdout}${r.stderr}`);
  return m[1];
}

// Creates an account through the API as `admin`; returns its id.
export async function createUser(admin: ApiClient, u: { name: string; email: string; password: string; admin?: boolean;
  forcePasswordChange?: boolean }): Promise<number> {
  const r = await admin.call('POST', '/user', { enabled: true, admin: false, ...u });
  if (r.status !== 200) throw new Error(`create user: ${r.status} ${r.text}`);
  return r.json.id;
}

// A page of a new browser context, signed in and on the dashboard.
export async function signedInPage(s: Setup, email: string, password: string, opts: { narrow?: boolean } = {}): Promise<Page> {
  const context = await newContext(s.browser, opts);
  const page = await context.newPage();
  await signIn(page, s.app, email, password);
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
  return page;
}
