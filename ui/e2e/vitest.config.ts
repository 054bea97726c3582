import { defineConfig } from 'vitest/config';

// The browser scenarios: run by tests/e2e/browser_test.py, which starts the peers and the
// engine first. One file, its steps in order, against one running engine.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 150000,
    hookTimeout: 120000,
    bail: 1,
  },
});
