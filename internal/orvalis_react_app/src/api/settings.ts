import { get, post, put, del, request } from './client';

const S = '/settings/settings';

export interface EmailSettings {
  smtpHost: string;
  smtpPort: string;
  secure: string;
  fromName: string;
  fromEmail: string;
  smtpLogin: string;
  smtpPassword: string | null;
}
export interface SmsSettings {
  provider: string;
  fromNumber: string;
  accountSid: string;
  authToken: string | null;
}
export interface AlertSettings {
  systemAlertEmails: string;
  systemAlertPhones: string;
  alertOnAgentLost: boolean;
}
export interface BrandingSettings {
  brandLogoUrl: string;
  brandName: string;
}
export interface UpdaterSettings {
  enabled: boolean;
  mode: string;
  windowStart: string;
  agentEnabled: boolean;
  agentMode: string;
  agentWindowStart: string;
}
export interface ListenerSettings {
  enabled: boolean;
  port: string;
}
export interface HttpsSettings extends ListenerSettings {
  mode: string;
  certFileName: string;
  keyFileName: string;
  certInfo: { subject: string; issuer: string; validity: string } | null;
}
export interface SettingsSummary {
  serverUrl: string;
  http: { enabled: boolean; port: number };
  https: {
    enabled: boolean;
    port: number;
    mode: string;
    hasUploadedCert: boolean;
    hasUploadedKey: boolean;
    certInfo: { subject: string; issuer: string; notBefore: string; notAfter: string } | null;
  };
  agent: { enabled: boolean; port: number };
  email: { smtpHost?: string; smtpPort?: number; secure?: string; fromName?: string; fromEmail?: string; configured: boolean };
  sms: { provider?: string; fromNumber?: string; configured: boolean };
}

export const settingsApi = {
  summary: () => get<SettingsSummary>(`${S}/summary`),
  serverUrl: () => get<{ serverUrl: string }>(`${S}/server-url`),
  saveServerUrl: (serverUrl: string) => put<void>(`${S}/server-url`, { serverUrl }),
  email: () => get<EmailSettings>(`${S}/email`),
  saveEmail: (b: EmailSettings) => put<void>(`${S}/email`, b),
  testEmail: (b: EmailSettings) => post<void>(`${S}/email/test`, b),
  sms: () => get<SmsSettings>(`${S}/sms`),
  saveSms: (b: SmsSettings) => put<void>(`${S}/sms`, b),
  testSms: (b: Omit<SmsSettings, 'provider'> & { testNumber: string }) => post<void>(`${S}/sms/test`, b),
  alerts: () => get<AlertSettings>(`${S}/alerts`),
  saveAlerts: (b: AlertSettings) => put<void>(`${S}/alerts`, b),
  branding: () => get<BrandingSettings>(`${S}/branding`),
  saveBranding: (b: BrandingSettings) => put<void>(`${S}/branding`, b),
  updater: () => get<UpdaterSettings>(`${S}/updater`),
  saveUpdaterApp: (b: { enabled: boolean; mode: string; windowStart: string }) => put<void>(`${S}/updater/app`, b),
  saveUpdaterAgent: (b: { enabled: boolean; mode: string; windowStart: string }) => put<void>(`${S}/updater/agent`, b),
  http: () => get<ListenerSettings>(`${S}/http`),
  saveHttp: (b: ListenerSettings) => put<void>(`${S}/http`, b),
  https: () => get<HttpsSettings>(`${S}/https`),
  saveHttps: (b: Omit<HttpsSettings, 'certInfo'>) => put<void>(`${S}/https`, b),
  agent: () => get<ListenerSettings>(`${S}/agent`),
  saveAgent: (b: ListenerSettings) => put<void>(`${S}/agent`, b),
  uploadPair: (cert: File, key: File) => {
    const form = new FormData();
    form.append('cert', cert);
    form.append('key', key);
    return request<{ certFileName: string; keyFileName: string }>(`${S}/https/upload`, { method: 'POST', form });
  },
  deletePair: () => del<void>(`${S}/https`),
  restartNetwork: () => post<{ status: string }>('/settings/restart-network'),
};
