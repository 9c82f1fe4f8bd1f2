import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // Every asset stays a file of its own: the page's policy refuses data: URLs.
    assetsInlineLimit: 0,
    // The page runs in WebKitGTK 2.40+ only.
    target: 'safari16',
    sourcemap: false,
    // The highlighter's full Prism grammar set is one chunk of about 600 kB, loaded only when the
    // first code block is shown; the entry chunk stays below this too.
    chunkSizeWarningLimit: 700,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    // The views' tests render real trees; on a loaded machine (CI beside other work) a few take
    // seconds, which says nothing about the page.
    testTimeout: 30_000,
  },
});
