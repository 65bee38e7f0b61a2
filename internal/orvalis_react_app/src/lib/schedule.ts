import dayjs from 'dayjs';
import utc from 'dayjs/plugin/utc';
import timezone from 'dayjs/plugin/timezone';
import { validZone } from './dates';

dayjs.extend(utc);
dayjs.extend(timezone);

// The job's schedule document as the server's next-run computation reads
// it, and the schedule editor's form around it. Times in the form are
// wall-clock texts ("YYYY-MM-DDTHH:mm", as a datetime-local input gives
// them) in the user's zone; the document carries RFC 3339 with that zone's
// offset.

export type Freq = 'minute' | 'hour' | 'day' | 'week' | 'month' | 'year';
export type Ordinal = 'first' | 'second' | 'third' | 'fourth' | 'fifth' | 'last' | 'next_to_last';
export type OrdinalWeekday = number | 'day' | 'weekday' | 'weekend';

export const FREQS: Freq[] = ['minute', 'hour', 'day', 'week', 'month', 'year'];
export const ORDINALS: Ordinal[] = ['first', 'second', 'third', 'fourth', 'fifth', 'last', 'next_to_last'];
export const WEEKDAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
export const MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

export interface StructuredRule {
  freq: Freq;
  interval: number;
  minuteMark?: number;
  time?: string;
  weekdays?: number[];
  mode?: 'date' | 'ordinal';
  days?: number[];
  day?: number;
  ordinal?: Ordinal;
  weekday?: OrdinalWeekday;
  months?: number[];
  month?: number;
}

export type ScheduleDocument =
  | { kind: 'manual' }
  | { kind: 'single'; runAt: string }
  | { kind: 'recurring'; mode: 'cron'; cron: string; startAt: string; endAt?: string }
  | { kind: 'recurring'; mode: 'structured'; rule: StructuredRule; startAt: string; endAt?: string };

export interface ScheduleForm {
  kind: 'manual' | 'single' | 'recurring';
  runAt: string;
  startAt: string;
  endAt: string;
  mode: 'cron' | 'structured';
  cron: string;
  freq: Freq;
  interval: number;
  minuteMark: number;
  time: string;
  weekdays: number[];
  // month and year: by date or by the n-th matching day
  dateMode: 'date' | 'ordinal';
  days: number[];
  day: number;
  ordinal: Ordinal;
  weekday: OrdinalWeekday;
  months: number[];
}

const LOCAL = 'YYYY-MM-DDTHH:mm';

const inZone = (zone: string) => (validZone(zone) ? zone : '');

// The wall-clock text of an instant in `zone` (empty: the browser's).
export function localInput(rfc3339: string | undefined | null, zone: string): string {
  if (!rfc3339) return '';
  const d = dayjs(rfc3339);
  if (!d.isValid()) return '';
  const z = inZone(zone);
  return (z ? d.tz(z) : d).format(LOCAL);
}

// RFC 3339 of a wall-clock text read in `zone`, with that zone's offset.
export function zonedRfc3339(local: string, zone: string): string {
  const z = inZone(zone);
  const d = z ? dayjs.tz(local, z) : dayjs(local);
  return d.format('YYYY-MM-DDTHH:mm:ssZ');
}

export function defaultScheduleForm(now: Date, zone: string): ScheduleForm {
  const start = localInput(dayjs(now).second(0).millisecond(0).toISOString(), zone);
  return {
    kind: 'manual', runAt: start, startAt: start, endAt: '', mode: 'structured', cron: '0 * * * *',
    freq: 'day', interval: 1, minuteMark: 0, time: '09:00', weekdays: [1], dateMode: 'date', days: [1], day: 1,
    ordinal: 'first', weekday: 1, months: [1],
  };
}

const sorted = (xs: number[]) => [...new Set(xs)].sort((a, b) => a - b);

function ruleOf(f: ScheduleForm): StructuredRule {
  const base = { freq: f.freq, interval: Math.max(1, Math.trunc(f.interval) || 1) };
  switch (f.freq) {
    case 'minute':
      return base;
    case 'hour':
      return { ...base, minuteMark: Math.min(59, Math.max(0, Math.trunc(f.minuteMark) || 0)) };
    case 'day':
      return { ...base, time: f.time };
    case 'week':
      return { ...base, time: f.time, weekdays: sorted(f.weekdays) };
    case 'month':
      return f.dateMode === 'ordinal'
        ? { ...base, time: f.time, mode: 'ordinal', ordinal: f.ordinal, weekday: f.weekday }
        : { ...base, time: f.time, mode: 'date', days: sorted(f.days) };
    case 'year':
      return f.dateMode === 'ordinal'
        ? { ...base, time: f.time, mode: 'ordinal', months: sorted(f.months), ordinal: f.ordinal, weekday: f.weekday }
        : { ...base, time: f.time, mode: 'date', months: sorted(f.months), day: f.day };
  }
}

// The first problem of the form, or '' when it makes a document.
export function scheduleProblem(f: ScheduleForm): string {
  if (f.kind === 'single' && !f.runAt) return 'Choose when the job runs.';
  if (f.kind !== 'recurring') return '';
  if (!f.startAt) return 'Choose when the schedule starts.';
  if (f.endAt && f.endAt < f.startAt) return 'The end must not lie before the start.';
  if (f.mode === 'cron') {
    return f.cron.trim().split(/\s+/).filter(Boolean).length === 5 || /^(CRON_)?TZ=\S+\s/.test(f.cron.trim())
      ? '' : 'A cron expression has five fields: minute, hour, day of month, month, day of week.';
  }
  if (f.freq !== 'minute' && f.freq !== 'hour' && !/^\d\d:\d\d$/.test(f.time)) return 'Enter the time of day as HH:MM.';
  if (f.freq === 'week' && f.weekdays.length === 0) return 'Choose at least one weekday.';
  if (f.freq === 'month' && f.dateMode === 'date' && f.days.length === 0) return 'Choose at least one day of the month.';
  if (f.freq === 'year' && f.months.length === 0) return 'Choose at least one month.';
  return '';
}

export function scheduleDocument(f: ScheduleForm, zone: string): ScheduleDocument {
  if (f.kind === 'manual') return { kind: 'manual' };
  if (f.kind === 'single') return { kind: 'single', runAt: zonedRfc3339(f.runAt, zone) };
  const span = { startAt: zonedRfc3339(f.startAt, zone), ...(f.endAt ? { endAt: zonedRfc3339(f.endAt, zone) } : {}) };
  if (f.mode === 'cron') return { kind: 'recurring', mode: 'cron', cron: f.cron.trim(), ...span };
  return { kind: 'recurring', mode: 'structured', rule: ruleOf(f), ...span };
}

const numbers = (v: unknown): number[] => (Array.isArray(v) ? v.filter((x): x is number => typeof x === 'number') : []);
const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
const int = (v: unknown, fallback: number) => (typeof v === 'number' ? v : fallback);

// The form for a stored document; what the form cannot show falls back to
// its defaults (an unknown kind opens as manual).
export function scheduleFormFrom(doc: unknown, zone: string, now: Date): ScheduleForm {
  const f = defaultScheduleForm(now, zone);
  if (!doc || typeof doc !== 'object') return f;
  const d = doc as Record<string, unknown>;
  if (d.kind === 'single') return { ...f, kind: 'single', runAt: localInput(text(d.runAt, ''), zone) || f.runAt };
  if (d.kind !== 'recurring') return f;
  const out: ScheduleForm = { ...f, kind: 'recurring', startAt: localInput(text(d.startAt, ''), zone) || f.startAt,
    endAt: localInput(text(d.endAt, ''), zone) };
  if (d.mode === 'cron') return { ...out, mode: 'cron', cron: text(d.cron, '') };
  const r = (d.rule && typeof d.rule === 'object' ? d.rule : {}) as Record<string, unknown>;
  const days = numbers(r.days);
  const months = numbers(r.months);
  return {
    ...out, mode: 'structured',
    freq: FREQS.includes(r.freq as Freq) ? (r.freq as Freq) : f.freq,
    interval: Math.max(1, int(r.interval, 1)),
    minuteMark: int(r.minuteMark, 0),
    time: text(r.time, f.time),
    weekdays: numbers(r.weekdays),
    dateMode: r.mode === 'ordinal' ? 'ordinal' : 'date',
    days: days.length ? days : typeof r.day === 'number' && r.day !== 0 ? [r.day] : f.days,
    day: int(r.day, f.day),
    ordinal: ORDINALS.includes(r.ordinal as Ordinal) ? (r.ordinal as Ordinal) : f.ordinal,
    weekday: typeof r.weekday === 'number' || ['day', 'weekday', 'weekend'].includes(r.weekday as string)
      ? (r.weekday as OrdinalWeekday) : f.weekday,
    months: months.length ? months : typeof r.month === 'number' && r.month !== 0 ? [r.month] : f.months,
  };
}

const list = (xs: number[] | undefined, names: string[], base: number) =>
  (xs ?? []).map((x) => names[x - base] ?? String(x)).join(', ');

// A short line for lists.
export function scheduleSummary(doc: unknown): string {
  if (!doc || typeof doc !== 'object') return 'No schedule';
  const d = doc as Record<string, unknown>;
  if (d.kind === 'manual') return 'Manual';
  if (d.kind === 'single') return 'Once';
  if (d.kind !== 'recurring') return String(d.kind ?? 'No schedule');
  if (d.mode === 'cron') return `Cron ${text(d.cron, '')}`;
  const r = (d.rule ?? {}) as StructuredRule;
  const n = r.interval && r.interval > 1 ? r.interval : 1;
  const every = (unit: string) => (n === 1 ? `Every ${unit}` : `Every ${n} ${unit}s`);
  switch (r.freq) {
    case 'minute': return every('minute');
    case 'hour': return `${every('hour')} at minute ${r.minuteMark ?? 0}`;
    case 'day': return `${every('day')} at ${r.time ?? '00:00'}`;
    case 'week': return `${every('week')} on ${list(r.weekdays, WEEKDAY_NAMES, 0) || 'every day'} at ${r.time ?? '00:00'}`;
    case 'month': return r.mode === 'ordinal' ? `${every('month')}, ${r.ordinal} ${ordinalDay(r.weekday)} at ${r.time ?? '00:00'}`
      : `${every('month')} on day ${(r.days ?? []).join(', ')} at ${r.time ?? '00:00'}`;
    case 'year': return r.mode === 'ordinal' ? `${every('year')} in ${list(r.months, MONTH_NAMES, 1)}, ${r.ordinal} ${ordinalDay(r.weekday)}`
      : `${every('year')} on ${list(r.months, MONTH_NAMES, 1)} ${r.day ?? 1} at ${r.time ?? '00:00'}`;
    default: return 'Structured';
  }
}

export function ordinalDay(w: OrdinalWeekday | undefined): string {
  if (typeof w === 'number') return WEEKDAY_NAMES[Math.trunc(w)] ?? String(w);
  return w ?? '';
}
