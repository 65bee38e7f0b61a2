// Payload shapes of the server's answers, as the screens use them.

export type ServerStatusWord = 'unknown' | 'uninitialized' | 'suspended' | 'startingup' | 'active';

export interface User {
  id: number;
  email: string;
  name: string;
  phone?: string | null;
  forcePasswordChange?: boolean;
  enabled?: boolean;
  admin?: boolean;
  timeZone?: string | null;
  timeFormat?: string | null;
}

export interface NotificationItem {
  id: number;
  createdAt: string;
  category: string;
  severity: string;
  subject: string;
  origin?: string | null;
  data?: Record<string, unknown> | null;
  seen: boolean;
}
