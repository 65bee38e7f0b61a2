// The dashboard's update notice for administrators: a server update when the
// running version differs from the available one and the server's update
// mode is not "automatic"; an agent update when some agent runs another
// version than the available agent release and the agent mode is not
// "automatic".

export interface VersionInfo {
  version?: string;
  release_date?: string;
  release_notes?: string;
}

export interface UpdaterStatus {
  currentVersion?: string;
  availableVersion?: { server?: VersionInfo; 'orvalis-agent'?: VersionInfo } | null;
  lastCheckTime?: string;
  enabled?: boolean;
  mode?: string;
  windowStart?: string;
  agentEnabled?: boolean;
  agentMode?: string;
  agentWindowStart?: string;
}

export interface AgentVersion {
  version?: string | null;
}

export interface UpdateNotice {
  server: { current: string; available: string } | null;
  agents: { available: string; behind: number } | null;
  // Names the versions concerned; a dismissal is kept under it.
  key: string;
}

export function updateNotice(status: UpdaterStatus | null, agents: AgentVersion[]): UpdateNotice | null {
  if (!status) return null;
  const current = status.currentVersion ?? '';
  const available = status.availableVersion?.server?.version ?? '';
  const server = available && current !== available && status.mode !== 'automatic' ? { current, available } : null;
  const agentAvailable = status.availableVersion?.['orvalis-agent']?.version ?? '';
  const behind = agentAvailable ? agents.filter((a) => (a.version ?? '') !== agentAvailable).length : 0;
  const agentNotice = behind > 0 && status.agentMode !== 'automatic' ? { available: agentAvailable, behind } : null;
  if (!server && !agentNotice) return null;
  const key = `server=${server ? `${server.current}>${server.available}` : ''};agent=${agentNotice ? agentAvailable : ''}`;
  return { server, agents: agentNotice, key };
}

const DISMISSED_KEY = 'orvalis.updateNoticeDismissed';

export function isNoticeDismissed(notice: UpdateNotice): boolean {
  return sessionStorage.getItem(DISMISSED_KEY) === notice.key;
}

export function dismissNotice(notice: UpdateNotice): void {
  sessionStorage.setItem(DISMISSED_KEY, notice.key);
}
