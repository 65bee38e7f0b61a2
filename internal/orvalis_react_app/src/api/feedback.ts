import { del, get, patch, request } from './client';

export type FeedbackKind = 'bug' | 'feature';
export const FEEDBACK_STATUSES = ['open', 'in-progress', 'closed'] as const;

export interface FeedbackAttachment {
  id: number;
  bugReportId: number | null;
  featureRequestId: number | null;
  fileName: string;
  filePath: string;
  contentType: string;
  fileSize: number;
  createdAt: string;
}

export interface FeedbackReport {
  id: number;
  summary: string;
  description: string;
  userId: number;
  createdAt: string;
  status: string;
  feedbackAttachments: FeedbackAttachment[] | null;
}

const ONE: Record<FeedbackKind, string> = { bug: 'bug-report', feature: 'feature-request' };
const MANY: Record<FeedbackKind, string> = { bug: 'bug-reports', feature: 'feature-requests' };

// Summary, description and the files as one multipart form.
export function feedbackForm(summary: string, description: string, files: File[]): FormData {
  const form = new FormData();
  form.append('summary', summary);
  form.append('description', description);
  for (const f of files) form.append('attachments', f, f.name);
  return form;
}

function attachmentsForm(files: File[]): FormData {
  const form = new FormData();
  for (const f of files) form.append('attachments', f, f.name);
  return form;
}

export const feedbackApi = {
  submit: (kind: FeedbackKind, form: FormData) => request<{ id: number }>(`/feedback/${ONE[kind]}`, { method: 'POST', form }),
  list: async (kind: FeedbackKind) => (await get<FeedbackReport[] | null>(`/feedback/${MANY[kind]}`)) ?? [],
  update: (kind: FeedbackKind, id: number, b: { summary?: string; description?: string; status?: string }) =>
    patch<FeedbackReport>(`/feedback/${ONE[kind]}/${id}`, b),
  remove: (kind: FeedbackKind, id: number) => del<void>(`/feedback/${ONE[kind]}/${id}`),
  addAttachments: (kind: FeedbackKind, id: number, files: File[]) =>
    request<void>(`/feedback/${ONE[kind]}/${id}/attachments`, { method: 'POST', form: attachmentsForm(files) }),
  removeAttachment: (id: number) => del<void>(`/feedback/attachments/${id}`),
  // Opened by navigation in a new tab; the server sends it sandboxed.
  attachmentUrl: (id: number) => `/feedback/attachments/${id}`,
};
