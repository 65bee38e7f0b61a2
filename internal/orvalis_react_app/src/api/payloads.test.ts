import { describe, expect, it } from 'vitest';
import { dbFormFrom, dbPayload, dbTestPayload, dsnToSend, shellFormFrom, shellPayload, TYPE_PASSWORD_AGAIN, webtaskFormFrom,
  webtaskPayload, type DbConnection, type ShellConnection, type WebtaskConnection } from './connections';
import { jobFormFrom, jobPayload, jobProblem } from './jobs';

const PG_MASKED = 'postgresql://ops:***@db1:5432/app?sslmode=disable';

describe('database address rule', () => {
  it.each<[string, string, string | null, { forTest?: boolean }, { dsn?: string; error?: string }]>([
    ['unchanged address is not sent', PG_MASKED, PG_MASKED, {}, {}],
    ['a draft test sends the unchanged URL without the mask', PG_MASKED, PG_MASKED, { forTest: true },
      { dsn: 'postgresql://ops@db1:5432/app?sslmode=disable' }],
    ['changed URL keeping the mask drops the password', 'postgresql://ops:***@db2:5432/app', PG_MASKED, {},
      { dsn: 'postgresql://ops@db2:5432/app' }],
    ['a percent-escaped mask too', 'mysql://ops:%2A%2A%2A@db2/app', 'mysql://ops:***@db1/app', {}, { dsn: 'mysql://ops@db2/app' }],
    ['changed URL with a new password is sent whole', 'postgresql://ops:s3cret@db1/app', PG_MASKED, {},
      { dsn: 'postgresql://ops:s3cret@db1/app' }],
    ['a password that only contains stars is no mask', 'postgresql://ops:a***b@db1/app', PG_MASKED, {},
      { dsn: 'postgresql://ops:a***b@db1/app' }],
    ['a masked password parameter is refused', 'sqlserver://sa@db1:1433?database=ops&Password=%2A%2A%2A', 'sqlserver://sa@db1:1433?Password=***',
      {}, { error: TYPE_PASSWORD_AGAIN }],
    ['a new password parameter is sent', 'sqlserver://sa@db1:1433?database=ops&Password=n3w', 'sqlserver://sa@db1:1433?Password=***', {},
      { dsn: 'sqlserver://sa@db1:1433?database=ops&Password=n3w' }],
    ['key=value address still masked is refused', 'server=db1;user id=sa;password=***;database=ops', 'server=db0;password=***', {},
      { error: TYPE_PASSWORD_AGAIN }],
    ['unchanged key=value address tested is refused', 'server=db1;password=***', 'server=db1;password=***', { forTest: true },
      { error: TYPE_PASSWORD_AGAIN }],
    ['a new connection never keeps a mask', 'postgresql://ops:***@db1/app', null, {}, { error: TYPE_PASSWORD_AGAIN }],
    ['a new SQLite path is sent', 'file:/data/app.db', null, {}, { dsn: 'file:/data/app.db' }],
    ['emptying the address is sent', '', PG_MASKED, {}, { dsn: '' }],
  ])('%s', (_n, dsn, masked, opts, want) => {
    expect(dsnToSend(dsn, masked, opts)).toStrictEqual(want);
  });

  const stored = { id: 7, name: 'Ops', driver: 'postgres', maskedDsn: PG_MASKED, agentUuid: null, enabled: true } as DbConnection;

  it('builds camelCase bodies; an edit without an address change keeps the stored one', () => {
    const f = { ...dbFormFrom(stored), name: ' Ops DB ', autoCheckEnabled: true, autoCheckSeconds: 60 };
    const { body } = dbPayload(f, stored);
    expect(body).toStrictEqual({
      name: 'Ops DB', driver: 'postgres', description: '', agentUuid: '', autoCheckEnabled: true, autoCheckSeconds: 60,
      alertEmails: '', alertPhones: '', notifyOnFailure: false, enabled: true,
    });
    expect(dbPayload({ ...dbFormFrom(null), name: 'n', dsn: 'file:/x.db', driver: 'sqlite' }, null).body).toMatchObject({ dsn: 'file:/x.db' });
    expect(dbPayload({ ...dbFormFrom(null), name: 'n' }, null).body).not.toHaveProperty('enabled');
  });

  it('tests a draft with the id of the edited connection', () => {
    expect(dbTestPayload(dbFormFrom(stored), stored).body).toStrictEqual({
      id: 7, driver: 'postgres', dsn: 'postgresql://ops@db1:5432/app?sslmode=disable', agentUuid: '' });
    expect(dbTestPayload({ ...dbFormFrom(null), dsn: 'file:/x.db', driver: 'sqlite' }, null).body).toStrictEqual({
      driver: 'sqlite', dsn: 'file:/x.db', agentUuid: '' });
  });
});

describe('shell connection body', () => {
  const stored = {
    id: 3, name: 'web1', mode: 'ssh', host: 'web1', port: 2222, ssh_username: 'deploy', auth_method: 'key',
    ssh_password: null, ssh_private_key: '<redacted>', ssh_key_pass: '<redacted>', sudo_password: null, sudo: false,
    run_as_user: null, agent_uuid: null, auto_check_enabled: 1, auto_check_interval_seconds: 120, enabled: true,
  } as unknown as ShellConnection;

  it('is snake_case; untouched stored secrets go back as the marker, unset ones not at all', () => {
    const body = shellPayload(shellFormFrom(stored), 3);
    expect(body).toMatchObject({
      id: 3, mode: 'ssh', host: 'web1', port: 2222, ssh_username: 'deploy', auth_method: 'key', auto_check_enabled: true,
      auto_check_interval_seconds: 120, ssh_private_key: '<redacted>', ssh_key_pass: '<redacted>', enabled: true,
    });
    expect(body).not.toHaveProperty('ssh_password');
    expect(body).not.toHaveProperty('sudo_password');
  });

  it('sends a typed secret as typed, and never the marker for it', () => {
    const f = shellFormFrom(stored);
    f.secrets.ssh_private_key = { stored: true, value: 'NEW KEY', touched: true };
    f.sudo = true;
    f.secrets.sudo_password = { stored: false, value: 'pw', touched: true };
    expect(shellPayload(f, 3)).toMatchObject({ ssh_private_key: 'NEW KEY', sudo: true, sudo_password: 'pw' });
  });

  it('a localhost connection carries no SSH fields, and a new one no id', () => {
    const body = shellPayload({ ...shellFormFrom(null), name: 'local' }, null);
    expect(Object.keys(body).filter((k) => /ssh|host|port|auth|^id$|enabled$/.test(k))).toEqual(['auto_check_enabled']);
  });
});

describe('web-task connection body', () => {
  const stored = { id: 4, name: 'API', baseUrl: 'http://127.0.0.1:9/', authType: 'bearer', authConfig: { token: '<redacted>' },
    autoCheckEnabled: false, autoCheckSeconds: 300, enabled: true } as unknown as WebtaskConnection;

  it.each<[string, (f: ReturnType<typeof webtaskFormFrom>) => void, unknown]>([
    ['untouched token goes back as the marker', () => undefined, { token: '<redacted>' }],
    ['a new token replaces it', (f) => { f.token = { ...f.token, value: 'tok2', touched: true }; }, { token: 'tok2' }],
    ['removed token is the empty text', (f) => { f.token = { ...f.token, value: '', touched: true }; }, { token: '' }],
    ['another type gets its own snake_case keys', (f) => { f.authType = 'header'; f.headerName = 'X-Key'; },
      { header_name: 'X-Key', header_value: '' }],
    ['basic', (f) => { f.authType = 'basic'; f.username = 'u'; f.password = { stored: false, value: 'p', touched: true }; },
      { username: 'u', password: 'p' }],
    ['none', (f) => { f.authType = 'none'; }, {}],
  ])('%s', (_n, change, want) => {
    const f = webtaskFormFrom(stored);
    change(f);
    const body = webtaskPayload(f, true);
    expect(body.authConfig).toStrictEqual(want);
    expect(body).toMatchObject({ baseUrl: 'http://127.0.0.1:9/', agentUuid: '', enabled: true });
  });

  it('the editor never shows the marker as a value', () => {
    const f = webtaskFormFrom(stored);
    expect(f.token).toStrictEqual({ stored: true, value: '', touched: false });
    expect(webtaskPayload(f, false)).not.toHaveProperty('enabled');
  });
});

describe('job body', () => {
  const base = { ...jobFormFrom(null), name: ' Nightly ', actionId: 5, connectionId: 9 };
  const schedule = { kind: 'manual' } as const;

  it.each([
    ['database', 'connection_id'],
    ['shell', 'shell_connection_id'],
    ['webtask', 'webtask_connection_id'],
  ] as const)('target %s sends only %s', (kind, key) => {
    const body = jobPayload({ ...base, targetKind: kind }, schedule);
    expect(body).toMatchObject({ name: 'Nightly', target_kind: kind, action_id: 5, [key]: 9, schedule, enabled: true,
      notify_on_success: false, notify_on_error: false, notify_include_output: false, alert_emails: '', alert_phones: '' });
    expect(Object.keys(body).filter((k) => k.endsWith('connection_id'))).toEqual([key]);
  });

  it('variables: trimmed names, blank ones dropped, duplicates refused before sending', () => {
    const vars = [{ name: ' env ', value: 'prod' }, { name: ' ', value: 'x' }];
    expect(jobPayload({ ...base, variables: vars }, schedule).variables).toStrictEqual([{ name: 'env', value: 'prod' }]);
    expect(jobProblem({ ...base, variables: [...vars, { name: 'env', value: 'dev' }] })).toBe('The variable env is defined twice.');
    expect(jobProblem({ ...base, variables: [{ name: 'Env', value: '' }, { name: 'env', value: '' }] })).toBe('');
  });

  it('reads the connection of the stored kind', () => {
    const f = jobFormFrom({ targetKind: 'shell', connectionId: null, shellConnectionId: 4, webtaskConnectionId: null, actionId: 2,
      name: 'j', variables: [{ name: 'a', value: null }] } as never);
    expect(f).toMatchObject({ targetKind: 'shell', connectionId: 4, actionId: 2, variables: [{ name: 'a', value: '' }] });
  });
});
