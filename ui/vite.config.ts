import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The three Space Grotesk subsets are served at fixed paths under /fonts/ so our own @font-face
// rules (src/styles/fonts.css) can name them; they are copied out of the font package at build.
const fontSubsets = ['latin', 'latin-ext', 'vietnamese'];

function spaceGroteskFonts(): Plugin {
  return {
    name: 'pimvorra-fonts',
    apply: 'build',
    generateBundle() {
      for (const subset of fontSubsets) {
        const source = fileURLToPath(
          new URL(
            `./node_modules/@fontsource-variable/space-grotesk/files/space-grotesk-${subset}-wght-normal.woff2`,
            import.meta.url,
          ),
        );
        this.emitFile({
          type: 'asset',
          fileName: `fonts/space-grotesk-${subset}.woff2`,
          source: readFileSync(source),
        });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), spaceGroteskFonts()],
  build: {
    // Every asset stays a file of its own: the page's policy refuses data: URLs.
    assetsInlineLimit: 0,
    // The page runs in WebKitGTK 2.40+ only.
    target: 'safari16',
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
  },
});
