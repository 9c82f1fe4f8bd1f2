import { highlighter, loadHighlighter } from '../markdown/highlight';

/**
 * Loads the highlighter's grammars, which arrive as a chunk of their own. Loaded before the first
 * code block is drawn, no block redraws itself (outside the test's act) when they come.
 */
export function preloadHighlighter(): Promise<void> {
  return new Promise((done) => {
    if (highlighter()) done();
    else loadHighlighter(done);
  });
}
