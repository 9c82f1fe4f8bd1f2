import { PrismAsync } from 'react-syntax-highlighter';

/**
 * Loads the highlighter's grammars, which arrive as a chunk of their own. Loaded before the first
 * code block is drawn, no block redraws itself (outside the test's act) when they come.
 */
export function preloadHighlighter(): Promise<unknown> {
  // The typings leave out the async build's static preload.
  return (PrismAsync as unknown as { preload(): Promise<unknown> }).preload();
}
