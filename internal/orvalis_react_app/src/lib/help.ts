// The help drawer shows one chapter of the help guide.

export const HELP_CHAPTERS = {
  notifications: '3. Notification Setup',
  connections: '4. Creating Connections',
  actions: '5. Creating Actions',
  jobs: '6. Creating Jobs',
  agents: '7. Orvalis Agents',
  updates: '8. Maintenance and Updates',
  activity: '9. Activity, Reporting, and Branding',
  feedback: '10. Feedback and Bug Reporting',
} as const;

export type HelpModule = keyof typeof HELP_CHAPTERS;

// The anchor of a heading: lower case, runs of anything but letters and
// digits turned into "-", no "-" at either end.
export function helpSlug(title: string): string {
  return title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
}

const isLevel2 = (line: string) => line.startsWith('##') && !line.startsWith('###');

// The section of the guide that starts at the first "##" line containing the
// chapter title (case-insensitively) and ends before the next line starting
// with "---" or the next level-2 heading; null when no line matches.
export function helpSection(markdown: string, chapterTitle: string): string | null {
  const lines = markdown.split(/\r?\n/);
  const wanted = chapterTitle.toLowerCase();
  const start = lines.findIndex((l) => l.startsWith('##') && l.toLowerCase().includes(wanted));
  if (start < 0) return null;
  let end = start + 1;
  while (end < lines.length && !lines[end].startsWith('---') && !isLevel2(lines[end])) end++;
  return lines.slice(start, end).join('\n');
}
