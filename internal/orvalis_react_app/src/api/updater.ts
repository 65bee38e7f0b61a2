import { get, post } from './client';
import type { UpdaterStatus } from '../lib/updateNotice';

export interface Agent {
  uuid: string;
  name?: string;
  hostname?: string;
  version?: string | null;
  status?: string;
  online?: boolean;
  platform?: string;
}

export const updaterApi = {
  status: () => get<UpdaterStatus>('/settings/updater/status'),
  check: () => post<{ available: boolean }>('/settings/updater/check'),
  apply: () => post<{ message: string }>('/settings/updater/apply'),
  agents: async () => (await get<Agent[] | { agents?: Agent[] } | null>('/agents')) ?? [],
  updateAgent: (uuid: string) => post<unknown>(`/agents/${encodeURIComponent(uuid)}/update`),
};

// The agent list answer as a list, whichever shape it has.
export function agentList(answer: Agent[] | { agents?: Agent[] } | null | undefined): Agent[] {
  if (Array.isArray(answer)) return answer;
  return answer?.agents ?? [];
}
