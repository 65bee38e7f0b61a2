import { defineConfig } from 'vitest/config';

// End-to-end tests: every file starts its own server and Chromium.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 90_000,
    pool: 'forks',
    maxWorkers: Number(process.env.ORVALIS_E2E_WORKERS ?? 3),
    fileParallelism: true,
  },
});
