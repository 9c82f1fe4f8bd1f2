import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The Latin subset of the text font is asked for with the document, beside the script, instead of
// only once the first layout finds text in it: the overlay's first show waits for it (its height
// is the frame's as laid out in that font), and it is in by the time the script has run.
function preloadTextFont(): Plugin {
  return {
    name: 'preload-text-font',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((f) => /space-grotesk-latin-wght-normal-[^/]*\.woff2$/.test(f));
        if (!font) return [];
        return [
          {
            tag: 'link',
            attrs: { rel: 'preload', href: `/${font}`, as: 'font', type: 'font/woff2', crossorigin: '' },
            injectTo: 'head',
          },
        ];
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), preloadTextFont()],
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
