import { describe, expect, it } from 'vitest';
import { defaultScheduleForm, localInput, scheduleDocument, scheduleFormFrom, scheduleProblem, zonedRfc3339,
  type ScheduleForm } from './schedule';

const NOW = new Date('2027-03-10T08:15:42Z');
const ZONE = 'Europe/Berlin';
const form = (patch: Partial<ScheduleForm>): ScheduleForm => ({ ...defaultScheduleForm(NOW, ZONE), ...patch });
const recurring = (patch: Partial<ScheduleForm>) =>
  form({ kind: 'recurring', startAt: '2027-03-10T09:00', endAt: '', mode: 'structured', ...patch });
const SPAN = { startAt: '2027-03-10T09:00:00+01:00' };

describe('schedule document', () => {
  it.each<[string, Partial<ScheduleForm>, unknown]>([
    ['manual', { kind: 'manual' }, { kind: 'manual' }],
    ['single, in the zone of the user', { kind: 'single', runAt: '2027-07-01T06:30' },
      { kind: 'single', runAt: '2027-07-01T06:30:00+02:00' }],
  ])('%s', (_n, patch, want) => {
    expect(scheduleDocument(form(patch), ZONE)).toStrictEqual(want);
  });

  it.each<[string, Partial<ScheduleForm>, unknown]>([
    ['cron, trimmed, with an end', { mode: 'cron', cron: ' 5 3 * * 1-5 ', endAt: '2027-12-31T23:59' },
      { kind: 'recurring', mode: 'cron', cron: '5 3 * * 1-5', startAt: SPAN.startAt, endAt: '2027-12-31T23:59:00+01:00' }],
    ['every N minutes', { freq: 'minute', interval: 15 },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'minute', interval: 15 } }],
    ['every N hours at a minute mark', { freq: 'hour', interval: 2, minuteMark: 75 },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'hour', interval: 2, minuteMark: 59 } }],
    ['every day at a time (interval below 1 is 1)', { freq: 'day', interval: 0, time: '07:45' },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'day', interval: 1, time: '07:45' } }],
    ['weekly, weekdays sorted once each', { freq: 'week', interval: 2, time: '09:00', weekdays: [5, 1, 5] },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'week', interval: 2, time: '09:00', weekdays: [1, 5] } }],
    ['monthly by date', { freq: 'month', dateMode: 'date', days: [31, 1], time: '10:00' },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'month', interval: 1, time: '10:00', mode: 'date', days: [1, 31] } }],
    ['monthly by ordinal', { freq: 'month', dateMode: 'ordinal', ordinal: 'next_to_last', weekday: 'weekend', time: '10:00' },
      { kind: 'recurring', mode: 'structured', ...SPAN,
        rule: { freq: 'month', interval: 1, time: '10:00', mode: 'ordinal', ordinal: 'next_to_last', weekday: 'weekend' } }],
    ['yearly by date', { freq: 'year', dateMode: 'date', months: [12, 2], day: 29, time: '00:00' },
      { kind: 'recurring', mode: 'structured', ...SPAN, rule: { freq: 'year', interval: 1, time: '00:00', mode: 'date', months: [2, 12], day: 29 } }],
    ['yearly by ordinal', { freq: 'year', interval: 3, dateMode: 'ordinal', months: [11], ordinal: 'fourth', weekday: 4, time: '18:00' },
      { kind: 'recurring', mode: 'structured', ...SPAN,
        rule: { freq: 'year', interval: 3, time: '18:00', mode: 'ordinal', months: [11], ordinal: 'fourth', weekday: 4 } }],
  ])('recurring: %s', (_n, patch, want) => {
    expect(scheduleDocument(recurring(patch), ZONE)).toStrictEqual(want);
  });

  it('reads back into the same document for every shape', () => {
    const shapes: Partial<ScheduleForm>[] = [
      { kind: 'single', runAt: '2027-07-01T06:30' }, { mode: 'cron', cron: '0 3 * * *', endAt: '2028-01-01T00:00' },
      { freq: 'hour', minuteMark: 20 }, { freq: 'week', weekdays: [0, 6] }, { freq: 'month', days: [15] },
      { freq: 'month', dateMode: 'ordinal', ordinal: 'last', weekday: 'weekday' }, { freq: 'year', months: [2], day: 29 },
    ];
    for (const patch of shapes) {
      const doc = scheduleDocument(recurring(patch), ZONE);
      expect(scheduleDocument(scheduleFormFrom(JSON.parse(JSON.stringify(doc)), ZONE, NOW), ZONE)).toStrictEqual(doc);
    }
  });

  it('takes a stored single day and month as the lists', () => {
    const f = scheduleFormFrom({ kind: 'recurring', startAt: '2027-01-01T00:00:00Z', rule: { freq: 'year', month: 6, day: 3 } }, 'UTC', NOW);
    expect(f.months).toEqual([6]);
    expect(f.day).toBe(3);
  });

  it.each([
    ['summer time', '2027-07-01T12:00', ZONE, '2027-07-01T12:00:00+02:00'],
    ['winter time', '2027-01-15T12:00', ZONE, '2027-01-15T12:00:00+01:00'],
    ['a zone west of UTC', '2027-01-15T12:00', 'America/New_York', '2027-01-15T12:00:00-05:00'],
    ['UTC', '2027-01-15T12:00', 'UTC', '2027-01-15T12:00:00Z'],
  ])('times carry the offset of the zone: %s', (_n, local, zone, want) => {
    const got = zonedRfc3339(local, zone);
    expect(got.replace('+00:00', 'Z')).toBe(want);
    expect(localInput(got, zone)).toBe(local);
  });

  it.each<[Partial<ScheduleForm>, string]>([
    [{ mode: 'cron', cron: '0 3 * *' }, 'A cron expression has five fields: minute, hour, day of month, month, day of week.'],
    [{ mode: 'cron', cron: 'TZ=UTC 0 3 * * *' }, ''],
    [{ freq: 'week', weekdays: [] }, 'Choose at least one weekday.'],
    [{ freq: 'day', time: '7:30' }, 'Enter the time of day as HH:MM.'],
    [{ endAt: '2027-03-01T00:00' }, 'The end must not lie before the start.'],
    [{ startAt: '' }, 'Choose when the schedule starts.'],
  ])('refuses %j', (patch, want) => {
    expect(scheduleProblem(recurring(patch))).toBe(want);
  });
});
