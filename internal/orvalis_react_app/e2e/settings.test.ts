import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ADMIN, freePort, initializeByApi, signedInPage, setUp, type Setup } from './harness';

const smtpPeer = path.resolve(import.meta.dirname, '../../notifier/testdata/smtp_peer.py');

// The loopback SMTP server of the e-mail sender's tests; it wants the
// login "alerts" with the password "pa55 word".
async function startSmtp(dir: string): Promise<{ port: number; out: string; stop: () => void }> {
  const port = await freePort();
  const out = path.join(dir, 'mail.jsonl');
  const child: ChildProcess = spawn('/usr/bin/python3', [smtpPeer, '--port', String(port), '--out', out], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise<void>((resolve, reject) => {
    child.stdout!.on('data', (d: Buffer) => { if (d.toString().includes('READY')) resolve(); });
    child.once('exit', (code) => reject(new Error(`smtp peer exited ${code}`)));
  });
  return { port, out, stop: () => child.stdin!.end() };
}

async function field(page: Page, section: string, label: string) {
  return page.getByRole('region', { name: section }).getByLabel(label, { exact: true });
}

async function save(page: Page, section: string, text: RegExp) {
  const region = page.getByRole('region', { name: section });
  await region.getByRole('button', { name: 'Save' }).click();
  await region.getByText(text).waitFor();
}

function peerSubject(host: string, port: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const sock = tls.connect({ host, port, rejectUnauthorized: false, servername: 'localhost' }, () => {
      const subject = sock.getPeerCertificate().subject?.CN ?? '';
      sock.end();
      resolve(String(subject));
    });
    sock.once('error', reject);
  });
}

describe('settings', () => {
  let s: Setup;
  let dir: string;
  let page: Page;
  beforeAll(async () => {
    s = await setUp();
    await initializeByApi(s.server);
    dir = mkdtempSync(path.join(os.tmpdir(), 'orvalis-e2e-settings-'));
    page = await signedInPage(s, ADMIN.email, ADMIN.password);
  });
  afterAll(async () => {
    await s?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const open = async (p: string) => {
    await page.goto(`${s.app}/settings/${p}`);
    await page.getByRole('tablist', { name: 'Settings pages' }).waitFor();
  };

  it('server URL, alerts and branding save and reload', async () => {
    await open('server-url');
    await (await field(page, 'Server URL', 'Server URL')).fill('https://orvalis.example.com');
    await save(page, 'Server URL', /Server URL saved/);
    await open('alerts');
    await (await field(page, 'System alerts', 'Alert e-mail addresses')).fill('ops@example.com, oncall@example.com');
    await page.getByRole('region', { name: 'System alerts' }).getByLabel('Alert when an agent is lost').check();
    await save(page, 'System alerts', /Alert settings saved/);
    await open('branding');
    await (await field(page, 'Branding', 'Brand name')).fill('Acme Ops');
    await save(page, 'Branding', /Branding saved/);

    await open('server-url');
    await expect.poll(async () => (await field(page, 'Server URL', 'Server URL')).inputValue()).toBe('https://orvalis.example.com');
    await open('alerts');
    await expect.poll(async () => (await field(page, 'System alerts', 'Alert e-mail addresses')).inputValue()).toBe('ops@example.com, oncall@example.com');
    expect(await page.getByLabel('Alert when an agent is lost').isChecked()).toBe(true);
    await open('branding');
    await expect.poll(async () => (await field(page, 'Branding', 'Brand name')).inputValue()).toBe('Acme Ops');
    await open('overview');
    await page.getByTestId('settings-summary').getByText('https://orvalis.example.com').waitFor();
  });

  it('e-mail keeps its password as set and the test reaches the SMTP server with it', async () => {
    const smtp = await startSmtp(dir);
    try {
      await open('email');
      const region = page.getByRole('region', { name: 'E-mail' });
      await region.getByLabel('SMTP host').fill('127.0.0.1');
      await region.getByLabel('SMTP port').fill(String(smtp.port));
      await region.getByLabel('Security').click();
      await page.getByRole('option', { name: 'None' }).click();
      await region.getByLabel('From e-mail').fill('alerts@example.com');
      await region.getByLabel('SMTP login').fill('alerts');
      await region.getByLabel('SMTP password').fill('pa55 word');
      await save(page, 'E-mail', /E-mail settings saved/);

      await open('email');
      const password = page.getByRole('region', { name: 'E-mail' }).getByLabel('SMTP password');
      await expect.poll(() => password.getAttribute('data-secret-state')).toBe('set');
      expect(await password.inputValue()).toBe('');
      // The untouched secret goes back as the marker; the server sends with the stored one.
      await page.getByRole('button', { name: 'Send test e-mail' }).click();
      await page.getByText('Test e-mail sent to alerts@example.com.').waitFor({ timeout: 20_000 });
      await expect.poll(() => existsSync(smtp.out) && readFileSync(smtp.out, 'utf8')).toContain('alerts@example.com');
    } finally {
      smtp.stop();
    }
  });

  it('SMS and update policies save and reload', async () => {
    await open('sms');
    const sms = page.getByRole('region', { name: 'SMS' });
    await sms.getByLabel('Provider').click();
    await page.getByRole('option', { name: 'Twilio' }).click();
    await sms.getByLabel('From number').fill('+15550001111');
    await sms.getByLabel('Account SID').fill('AC0123');
    await sms.getByLabel('Auth token').fill('token-value');
    await save(page, 'SMS', /SMS settings saved/);
    await open('sms');
    await expect.poll(() => page.getByRole('region', { name: 'SMS' }).getByLabel('Auth token').getAttribute('data-secret-state')).toBe('set');
    expect(await page.getByRole('region', { name: 'SMS' }).getByLabel('Account SID').inputValue()).toBe('AC0123');

    await open('updates');
    const server = page.getByRole('region', { name: 'Server updates' });
    await server.getByLabel('Update window start (HH:MM)').fill('03:30');
    await save(page, 'Server updates', /Server updates saved/);
    await open('updates');
    await expect.poll(() => page.getByRole('region', { name: 'Server updates' }).getByLabel('Update window start (HH:MM)').inputValue()).toBe('03:30');
  });

  it('the webhook test reaches a loopback receiver', async () => {
    const received: { headers: http.IncomingHttpHeaders; body: string }[] = [];
    const receiver = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => { received.push({ headers: req.headers, body }); res.writeHead(200).end('ok'); });
    });
    const port = await freePort();
    await new Promise<void>((r) => receiver.listen(port, '127.0.0.1', r));
    try {
      await open('webhooks');
      await page.getByRole('button', { name: 'Add webhook' }).click();
      const dialog = page.getByRole('dialog', { name: 'Add webhook' });
      await dialog.getByLabel('Name').fill('Loopback');
      await dialog.getByLabel('URL').fill(`http://127.0.0.1:${port}/hook`);
      await dialog.getByLabel('Signing secret').fill('hook-secret');
      await dialog.getByRole('button', { name: 'Send test' }).click();
      await dialog.getByText('Webhook test successful').waitFor({ timeout: 20_000 });
      expect(received).toHaveLength(1);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await page.getByRole('table', { name: 'Webhooks' }).getByText('Loopback').waitFor();
      expect(await page.getByRole('table', { name: 'Webhooks' }).getByRole('cell', { name: 'Set' }).count()).toBe(1);
    } finally {
      receiver.close();
    }
  });

  it('an uploaded pair and a network restart bring the page back on the new certificate', async () => {
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '30',
      '-subj', '/CN=orvalis-e2e-upload', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { encoding: 'utf8' });
    expect(made.status, made.stderr).toBe(0);
    expect(await peerSubject('127.0.0.1', s.server.httpsPort)).not.toBe('orvalis-e2e-upload');

    await open('https');
    const https = page.getByRole('region', { name: 'HTTPS' });
    await https.getByLabel('Certificate file').setInputFiles(cert);
    await https.getByLabel('Key file').setInputFiles(key);
    await https.getByRole('button', { name: 'Upload pair' }).click();
    await https.getByText(/Certificate and key uploaded/).waitFor();
    await https.getByLabel('Certificate', { exact: true }).click();
    await page.getByRole('option', { name: 'Uploaded certificate' }).click();
    await save(page, 'HTTPS', /HTTPS saved/);
    await https.getByTestId('cert-info').getByText('Subject: CN=orvalis-e2e-upload').waitFor();

    const reloaded = page.waitForEvent('load', { timeout: 30_000 });
    await page.getByRole('button', { name: 'Restart network' }).click();
    await reloaded;
    await page.getByRole('region', { name: 'HTTPS' }).getByTestId('cert-info').waitFor();
    await expect.poll(() => peerSubject('127.0.0.1', s.server.httpsPort), { timeout: 20_000 }).toBe('orvalis-e2e-upload');
    if (s.embedded) {
      await page.goto(`${s.server.https}/settings/https`);
      await page.getByRole('region', { name: 'HTTPS' }).getByTestId('cert-info').getByText('Subject: CN=orvalis-e2e-upload').waitFor();
    }
  });
});
