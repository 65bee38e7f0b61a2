/// <reference types="vitest/config" />
import { defineConfig, type ProxyOptions } from 'vite';
import react from '@vitejs/plugin-react';

// `vite dev` serves the sources and hands every API call to a running server
// (ORVALIS_DEV_SERVER, default http://127.0.0.1:5170). Page navigations stay
// here, since client paths such as /settings/users share prefixes with API
// routes. Origin is rewritten to the server's own so that its cross-site
// check admits the proxied calls.
const target = process.env.ORVALIS_DEV_SERVER ?? 'http://127.0.0.1:5170';
const api: ProxyOptions = {
  target,
  changeOrigin: true,
  ws: false,
  headers: { Origin: target },
  bypass(req) {
    const accept = req.headers.accept ?? '';
    if (req.method === 'GET' && accept.includes('text/html')) return '/index.html';
    return undefined;
  },
};

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 800,
  },
  server: {
    proxy: { '^/(?!src/|@|node_modules/|assets/).*': api },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
  },
});
