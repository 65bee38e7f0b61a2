import { describe, expect, it } from 'vitest';
import { helpSection, helpSlug, HELP_CHAPTERS } from './help';
import { firstSetupError, type SetupFields } from './setupChecks';
import { formatDateTime } from './dates';
import { dismissNotice, isNoticeDismissed, updateNotice, type UpdaterStatus } from './updateNotice';
import { newTabId, tabId } from '../state/clientState';

const GUIDE = [
  '# Orvalis guide',
  '## 2. Getting Started',
  'start',
  '## 3. Notification Setup',
  'Bell and e-mail.',
  '### 3.1 Channels',
  'SMTP.',
  '---',
  'after the rule',
  '## 9. Activity, Reporting, and Branding',
  'Exports.',
  '## 10. Feedback and Bug Reporting',
  'Feedback.',
].join('\n');

describe('help sections', () => {
  it.each([
    ['ends at a rule, keeps level-3 headings', HELP_CHAPTERS.notifications, '## 3. Notification Setup\nBell and e-mail.\n### 3.1 Channels\nSMTP.'],
    ['ends at the next level-2 heading', HELP_CHAPTERS.activity, '## 9. Activity, Reporting, and Branding\nExports.'],
    ['runs to the end of the guide', HELP_CHAPTERS.feedback, '## 10. Feedback and Bug Reporting\nFeedback.'],
    ['matches case-insensitively', '3. NOTIFICATION setup', '## 3. Notification Setup\nBell and e-mail.\n### 3.1 Channels\nSMTP.'],
    ['missing chapter', HELP_CHAPTERS.updates, null],
  ])('%s', (_name, title, want) => {
    expect(helpSection(GUIDE, title)).toBe(want);
  });

  it.each([
    ['9. Activity, Reporting, and Branding', '9-activity-reporting-and-branding'],
    ['8. Maintenance and Updates', '8-maintenance-and-updates'],
    ['  --Hello, World!--  ', 'hello-world'],
    ['Ünïcode Straße', 'ünïcode-straße'],
  ])('slug of %j', (title, slug) => {
    expect(helpSlug(title)).toBe(slug);
  });
});

describe('setup wizard checks', () => {
  const good: SetupFields = { serverUrl: 'https://orvalis.example.com', name: 'Ada', email: 'ada@example.com', password: 'secret-pw', confirm: 'secret-pw' };
  // Each row breaks one more field than the row below it, so the row's
  // message is only right when the checks run in this order.
  it.each<[Partial<SetupFields>, string | null]>([
    [{ serverUrl: '  ', name: '', email: '', password: '', confirm: 'x' }, 'Server URL is required.'],
    [{ serverUrl: 'ftp://x', name: '', email: '', password: '', confirm: 'x' }, 'Server URL must start with http:// or https://'],
    [{ name: '   ', email: '', password: '', confirm: 'x' }, 'Admin name is required.'],
    [{ email: ' ', password: '', confirm: 'x' }, 'Admin email is required.'],
    [{ email: 'ada@example', password: '', confirm: 'x' }, 'Enter a valid email address.'],
    [{ password: '', confirm: 'x' }, 'Admin password is required.'],
    [{ password: 'short', confirm: 'x' }, 'Password must be at least 8 characters.'],
    [{ confirm: 'other-pw' }, 'Passwords do not match.'],
    [{ serverUrl: 'HTTPS://ORVALIS.EXAMPLE.COM' }, null],
    [{ serverUrl: ' http://10.0.0.5:5170 ', email: ' ada@sub.example.org ' }, null],
  ])('%j gives %j', (change, want) => {
    expect(firstSetupError({ ...good, ...change })).toBe(want);
  });

  it.each(['@example.com', 'ada@.com', 'ada@example.', 'ada example@x.io'])('rejects %j', (email) => {
    expect(firstSetupError({ ...good, email })).toBe('Enter a valid email address.');
  });
});

describe('dates', () => {
  const at = '2026-07-04T18:05:09Z';
  it.each([
    ['UTC, 24h', 'UTC', '24h', '2026-07-04 18:05:09'],
    ['UTC, 12h', 'UTC', '12h', '2026-07-04 6:05:09 PM'],
    ['New York in summer, 12h', 'America/New_York', '12h', '2026-07-04 2:05:09 PM'],
    ['Tokyo crosses midnight, 24h', 'Asia/Tokyo', '24h', '2026-07-05 03:05:09'],
    ['Kolkata half-hour offset', 'Asia/Kolkata', '24h', '2026-07-04 23:35:09'],
    ['Berlin in summer, 12h', 'Europe/Berlin', '12h', '2026-07-04 8:05:09 PM'],
  ])('%s', (_name, timeZone, timeFormat, want) => {
    expect(formatDateTime(at, { timeZone, timeFormat })).toBe(want);
  });

  it('reads the offset of the text', () => {
    expect(formatDateTime('2026-01-01T00:30:00+02:00', { timeZone: 'UTC', timeFormat: '12h' })).toBe('2025-12-31 10:30:00 PM');
  });

  it('midnight and noon in 12h', () => {
    expect(formatDateTime('2026-01-01T00:00:00Z', { timeZone: 'UTC', timeFormat: '12h' })).toBe('2026-01-01 12:00:00 AM');
    expect(formatDateTime('2026-01-01T12:00:00Z', { timeZone: 'UTC', timeFormat: '12h' })).toBe('2026-01-01 12:00:00 PM');
  });

  it('empty, unreadable and bad zones', () => {
    expect(formatDateTime('', { timeZone: 'UTC', timeFormat: '24h' })).toBe('');
    expect(formatDateTime('not a date', { timeZone: 'UTC', timeFormat: '24h' })).toBe('not a date');
    expect(formatDateTime(at, { timeZone: 'Mars/Olympus', timeFormat: '24h' })).toMatch(/^2026-07-0[45] \d\d:05:09$/);
  });
});

describe('update notice', () => {
  const status = (over: Partial<UpdaterStatus> = {}): UpdaterStatus => ({
    currentVersion: '0.0.38',
    availableVersion: { server: { version: '0.0.39' }, 'orvalis-agent': { version: '0.0.12' } },
    mode: 'notify',
    agentMode: 'notify',
    ...over,
  });
  it.each<[string, UpdaterStatus | null, { version?: string }[], { server: boolean; agents: number } | null]>([
    ['server behind, notify mode', status(), [], { server: true, agents: 0 }],
    ['server behind, automatic mode', status({ mode: 'automatic' }), [], null],
    ['server current', status({ currentVersion: '0.0.39' }), [], null],
    ['no manifest yet', status({ availableVersion: null }), [{ version: '0.0.1' }], null],
    ['agents behind', status({ currentVersion: '0.0.39' }), [{ version: '0.0.12' }, { version: '0.0.11' }, {}], { server: false, agents: 2 }],
    ['agents behind, automatic agent mode', status({ currentVersion: '0.0.39', agentMode: 'automatic' }), [{ version: '0.0.11' }], null],
    ['both', status(), [{ version: '0.0.11' }], { server: true, agents: 1 }],
    ['no status (not an administrator)', null, [{ version: '0.0.11' }], null],
  ])('%s', (_name, s, agents, want) => {
    const n = updateNotice(s, agents);
    expect(n && { server: !!n.server, agents: n.agents?.behind ?? 0 }).toEqual(want);
  });

  it('a dismissal holds for the same versions only', () => {
    const first = updateNotice(status(), [])!;
    dismissNotice(first);
    expect(isNoticeDismissed(updateNotice(status(), [])!)).toBe(true);
    expect(isNoticeDismissed(updateNotice(status({ availableVersion: { server: { version: '0.0.40' } } }), [])!)).toBe(false);
    expect(isNoticeDismissed(updateNotice(status(), [{ version: '0.0.1' }])!)).toBe(false);
    expect(first.key).not.toBe(updateNotice(status({ currentVersion: '0.0.37' }), [])!.key);
  });
});

describe('client state', () => {
  it('one tab id per tab session', () => {
    const a = tabId();
    expect(tabId()).toBe(a);
    sessionStorage.clear();
    expect(tabId()).not.toBe(a);
  });

  it('falls back to time and random digits without randomUUID', () => {
    const saved = globalThis.crypto.randomUUID;
    Object.defineProperty(globalThis.crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      const id = newTabId();
      expect(id).toMatch(/^[0-9a-z]{12,}$/);
      expect(newTabId()).not.toBe(id);
    } finally {
      Object.defineProperty(globalThis.crypto, 'randomUUID', { value: saved, configurable: true });
    }
  });
});
