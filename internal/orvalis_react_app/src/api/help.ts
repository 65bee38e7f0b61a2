import { readError } from './client';

// The help guide as Markdown text.
export async function fetchHelp(): Promise<string> {
  const res = await fetch('/help', { credentials: 'include', headers: { Accept: 'text/markdown, text/plain, */*' } });
  if (!res.ok) throw await readError(res);
  return res.text();
}
