import { del, get, post, put } from './client';
import type { User } from './types';

export interface ActivityRow {
  id: number;
  when: string;
  action: string;
  details?: string;
  userId?: number;
  user?: string;
}

export const usersApi = {
  list: () => get<User[]>('/users'),
  save: (u: Partial<User> & { password?: string }) => post<User>('/user', u),
  checkEmail: (email: string, excludeId: number) =>
    get<{ available: boolean }>('/users/check-email', { email, excludeId }),
  resetPassword: (id: number, newPassword: string) => put<void>(`/settings/users/${id}/password`, { newPassword }),
  remove: (id: number) => del<void>(`/settings/users/${id}`),
};

export const meApi = {
  get: () => get<User>('/me'),
  save: (u: Partial<User>) => put<User>('/me', u),
  changePassword: (currentPassword: string, newPassword: string) =>
    put<{ message: string }>('/me/password', { currentPassword, newPassword }),
  activity: (limit = 50) => get<ActivityRow[] | null>('/me/activity', { limit }),
  checkEmail: (email: string) => get<{ available: boolean }>('/me/check-email', { email }),
};
