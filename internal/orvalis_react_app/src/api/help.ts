import { get } from './client';

// The help guide's Markdown text.
export async function fetchHelp(): Promise<string> {
  const body = await get<{ markdown?: unknown }>('/help');
  if (typeof body?.markdown !== 'string') throw new Error('no help text');
  return body.markdown;
}
