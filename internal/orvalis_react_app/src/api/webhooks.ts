import { del, get, post, put } from './client';

export interface Webhook {
  id: number;
  name: string;
  url: string;
  secret: string | null;
  events: string;
  enabled: boolean;
  createdAt?: string;
  updatedAt?: string;
}

export interface WebhookPayload {
  id?: number;
  name: string;
  url: string;
  secret: string;
  events: string;
  enabled: boolean;
}

// The categories offered; "worker" is offered though no notification
// carries it yet.
export const WEBHOOK_EVENTS = ['job', 'connection', 'system', 'security', 'worker'];

export const webhooksApi = {
  list: () => get<Webhook[] | null>('/webhooks'),
  create: (b: WebhookPayload) => post<Webhook>('/webhooks', b),
  update: (id: number, b: WebhookPayload) => put<Webhook>(`/webhooks/${id}`, b),
  remove: (id: number) => del<void>(`/webhooks/${id}`),
  test: (b: WebhookPayload) => post<{ ok: boolean; message: string }>('/webhooks/test', b),
};
