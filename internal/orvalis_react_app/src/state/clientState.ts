// What the application keeps in the browser: the per-tab id (session
// storage) and the reason of a forced sign-out (local storage, shown once).

const TAB_ID_KEY = 'orvalis.tabId';
const SIGN_OUT_REASON_KEY = 'orvalis.signOutReason';

export function newTabId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
}

export function tabId(): string {
  let id = sessionStorage.getItem(TAB_ID_KEY);
  if (!id) {
    id = newTabId();
    sessionStorage.setItem(TAB_ID_KEY, id);
  }
  return id;
}

export function storeSignOutReason(reason: string): void {
  localStorage.setItem(SIGN_OUT_REASON_KEY, reason);
}

export function readSignOutReason(): string | null {
  return localStorage.getItem(SIGN_OUT_REASON_KEY);
}

// Called once the sign-in screen has shown the reason.
export function clearSignOutReason(): void {
  localStorage.removeItem(SIGN_OUT_REASON_KEY);
}
