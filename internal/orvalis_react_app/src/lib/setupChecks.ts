// The setup wizard's field checks, in the order they are tried; the first
// failing one is shown.

export interface SetupFields {
  serverUrl: string;
  name: string;
  email: string;
  password: string;
  confirm: string;
}

// Text before an at sign, and after it text, a dot and more text.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const CHECKS: [(f: SetupFields) => boolean, string][] = [
  [(f) => f.serverUrl.trim() !== '', 'Server URL is required.'],
  [(f) => /^https?:\/\//i.test(f.serverUrl.trim()), 'Server URL must start with http:// or https://'],
  [(f) => f.name.trim() !== '', 'Admin name is required.'],
  [(f) => f.email.trim() !== '', 'Admin email is required.'],
  [(f) => EMAIL.test(f.email.trim()), 'Enter a valid email address.'],
  [(f) => f.password !== '', 'Admin password is required.'],
  [(f) => f.password.length >= 8, 'Password must be at least 8 characters.'],
  [(f) => f.password === f.confirm, 'Passwords do not match.'],
];

export function firstSetupError(fields: SetupFields): string | null {
  for (const [ok, message] of CHECKS) if (!ok(fields)) return message;
  return null;
}

export const isValidEmail = (text: string) => EMAIL.test(text.trim());
