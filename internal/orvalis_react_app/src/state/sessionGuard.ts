import type { AuthCheck } from '../api/auth';

// A 401 from a route does not prove the session is gone: administrator
// routes answer it to other users, and PUT /me/password answers it for a
// wrong current password. Only GET /checkauth answering 401 signs out.
// Concurrent 401s share one check.
export function makeSessionGuard(check: () => Promise<AuthCheck>, signOut: () => void): () => Promise<void> {
  let pending: Promise<void> | null = null;
  return () => {
    if (!pending) {
      pending = check()
        .then((result) => {
          if (result === 'signed-out') signOut();
        })
        .finally(() => {
          pending = null;
        });
    }
    return pending;
  };
}
