import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { forgetKeptState } from '../lib/kept-state';

afterEach(() => {
  cleanup();
  forgetKeptState();
});

// jsdom has no layout: a size observer that never reports is enough for the views.
if (!('ResizeObserver' in globalThis)) {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}
