import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { forgetKeptState } from '../lib/kept-state';

// React's development warnings (invalid markup, a state update outside act(), ...) fail the test
// that printed them: each is a fault of the page or of the test.
const REACT_WARNING = /not wrapped in act\(|cannot be a descendant of|cannot contain a nested|Each child in a list should have a unique/;
const reactWarnings: string[] = [];
const printError = console.error.bind(console);
console.error = (...args: unknown[]) => {
  const text = args.map(String).join(' ');
  if (REACT_WARNING.test(text)) reactWarnings.push(text.split('\n')[0]);
  printError(...args);
};

afterEach(() => {
  cleanup();
  forgetKeptState();
  const seen = reactWarnings.splice(0);
  if (seen.length > 0) throw new Error(`React warned:\n${seen.join('\n')}`);
});

// jsdom has no layout: a size observer that never reports is enough for the views.
if (!('ResizeObserver' in globalThis)) {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}

