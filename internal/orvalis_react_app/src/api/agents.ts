import { del, get, post } from './client';

// What the list and the full view both say of an agent.
interface AgentFacts {
  uuid: string;
  name: string;
  status: string;
  version: string;
  os: string | null;
  arch: string | null;
  osVersion: string | null;
  osType: string | null;
  runningUser: string | null;
  lastSeenAt: string | null;
  lastSeenIp: string | null;
}

// One agent of the list.
export interface AgentItem extends AgentFacts {
  // The offered agent version when this agent runs another, else empty.
  updateAvailable: string;
  online: boolean;
}

// One agent in full.
export interface AgentDetail extends AgentFacts {
  publicKey: string | null;
  approvedBy: number | null;
  approvedAt: string | null;
  metadataJson: Record<string, unknown> | null;
}

export interface BoundConnection {
  id: number;
  name: string;
  type: string;
}

export interface DeletePreview {
  agentUuid: string;
  inUseCount: number;
  connections: BoundConnection[] | null;
}

export interface DeleteResult {
  deleted: boolean;
  removedMappings: number;
  agentUuid: string;
  acked: boolean;
  wasOnline: boolean;
}

const at = (uuid: string) => `/agents/${encodeURIComponent(uuid)}`;

export const agentsApi = {
  list: async () => (await get<AgentItem[] | null>('/agents')) ?? [],
  get: (uuid: string) => get<AgentDetail>(at(uuid)),
  previewDelete: (uuid: string) => del<DeletePreview>(at(uuid), { preview: 'true' }),
  remove: (uuid: string, removeMappings: boolean) =>
    del<DeleteResult>(at(uuid), removeMappings ? { removeMappings: 'true' } : undefined),
  update: (uuid: string) => post<{ status: string }>(`${at(uuid)}/update`),
  restart: (uuid: string) => post<{ status: string }>(`${at(uuid)}/restart`),
  approve: (requestId: string) => post<void>(`/agents/requests/${encodeURIComponent(requestId)}/approve`, {}),
  deny: (requestId: string) => post<void>(`/agents/requests/${encodeURIComponent(requestId)}/deny`, {}),
};
