import { defineConfig } from 'vitest/config';
import { marks } from './build/marks.ts';

// Stable file names (no content hashes): the native build embeds ui/dist file by file.
// Build settings of the update notice, handed in by the native build (CMake cache variables
// VELVANE_UPDATE_URL and VELVANE_UPDATE_KEY, the key a JSON Web Key); empty means no checks.
const setting = (name: string) => JSON.stringify(process.env[name] ?? '');

export default defineConfig({
  base: '/',
  plugins: [marks()],
  define: {
    __VELVANE_UPDATE_URL__: setting('VELVANE_UPDATE_URL'),
    __VELVANE_UPDATE_KEY__: setting('VELVANE_UPDATE_KEY'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      input: { index: 'index.html', update: 'src/update/index.ts' },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: { include: ['test/**/*.test.ts', 'test/**/*.test.tsx'], environment: 'node' },
});
