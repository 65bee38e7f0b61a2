// Prints the gzip size of the scripts the first screen loads (the entry
// script and the chunks index.html preloads) and of every lazily loaded one.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? 'dist';
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const first = new Set([...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]));
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const rows = readdirSync(join(dist, 'assets'))
  .filter((f) => f.endsWith('.js'))
  .map((f) => {
    const bytes = readFileSync(join(dist, 'assets', f));
    return { file: `assets/${f}`, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  })
  .sort((a, b) => b.gzip - a.gzip);
let firstTotal = 0;
let lazyTotal = 0;
for (const r of rows) {
  const isFirst = first.has(r.file);
  if (isFirst) firstTotal += r.gzip;
  else lazyTotal += r.gzip;
}
console.log(`script sizes: first screen ${kb(firstTotal)} gzip in ${first.size} file(s) (goal under 300 KB); ` +
  `${rows.length - first.size} lazily loaded script(s), ${kb(lazyTotal)} gzip in all`);
for (const r of rows) {
  console.log(`  ${first.has(r.file) ? 'first' : 'lazy '} ${r.file} ${kb(r.raw)} raw, ${kb(r.gzip)} gzip`);
}
