import dayjs from 'dayjs';
import utc from 'dayjs/plugin/utc';
import timezone from 'dayjs/plugin/timezone';

dayjs.extend(utc);
dayjs.extend(timezone);

// How the signed-in user wants times shown: a zone name (empty: the
// browser's own) and "12h" or "24h".
export interface DateDisplay {
  timeZone: string;
  timeFormat: string;
}

export const defaultDisplay: DateDisplay = { timeZone: '', timeFormat: '24h' };

export function validZone(zone: string): boolean {
  if (!zone) return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

// An RFC 3339 text (or anything dayjs reads) shown in the user's zone and
// clock; an empty or unreadable value gives the empty text or the value.
export function formatDateTime(value: string | number | null | undefined, display: DateDisplay): string {
  if (value === null || value === undefined || value === '') return '';
  const d = dayjs(value);
  if (!d.isValid()) return String(value);
  const zoned = validZone(display.timeZone) ? d.tz(display.timeZone) : d;
  return zoned.format(display.timeFormat === '12h' ? 'YYYY-MM-DD h:mm:ss A' : 'YYYY-MM-DD HH:mm:ss');
}
