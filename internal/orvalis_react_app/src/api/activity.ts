import { get, withQuery } from './client';

export interface FeedItem {
  id: string;
  when: string;
  action: string;
  details?: string;
  userId?: number;
  user?: string;
}

export interface ActivityFilters {
  q: string;
  action: string;
  user: string;
  from: string;
  to: string;
}

export const activityApi = {
  feed: (f: ActivityFilters, limit: number, offset: number) =>
    get<{ items: FeedItem[] | null; total: number }>('/activity', { ...f, limit, offset }),
  exportUrl: (format: 'csv' | 'html' | 'pdf', f: ActivityFilters) => withQuery('/activity/export', { format, ...f }),
};

export interface DashboardSummary {
  stats: Record<string, number>;
  upcoming: { id: string; name: string; when: string; status: string }[];
  activity: { id: string; when: string; text: string }[];
}

export const dashboardApi = { summary: () => get<DashboardSummary>('/dashboard/summary') };
