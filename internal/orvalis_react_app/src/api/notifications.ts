import { get, post } from './client';
import type { NotificationItem } from './types';

export const recentNotifications = (limit = 20) =>
  get<{ items: NotificationItem[]; unseenCount: number }>('/notifications/recent', { limit });

export interface NotificationPage {
  items: NotificationItem[];
  total: number;
  page: number;
  pageSize: number;
}

export const listNotifications = (q: { page: number; pageSize: number; severity?: string; category?: string }) =>
  get<NotificationPage>('/notifications', q);

export const markSeen = (ids: number[]) => post<void>('/notifications/mark-seen', { ids });
export const markRemoved = (ids: number[]) => post<void>('/notifications/mark-removed', { ids });
