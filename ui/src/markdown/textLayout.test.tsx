import { render } from '@testing-library/react';
import { Children, type ReactElement, type ReactNode } from 'react';
import Markdown from 'react-markdown';
import { describe, expect, test } from 'vitest';
import { components, MarkdownView } from './MarkdownView';
import { BIDI_PIECE, LONG_RUN, LONG_TEXT, rehypeTextLayout, RUN_PIECE, SIMPLE_RUN_PIECE } from './textLayout';

const view = (content: string) => render(<MarkdownView content={content} />).container;

// The texts between the break opportunities of an element, in order.
function pieces(element: Element): string[] {
  const out = [''];
  const walk = (node: Node) => {
    if (node.nodeName === 'WBR') out.push('');
    else if (node.nodeType === Node.TEXT_NODE) out[out.length - 1] += node.textContent;
    for (let child = node.firstChild; child; child = child.nextSibling) walk(child);
  };
  walk(element);
  return out;
}

const MARK = /^\p{M}/u;

describe('text the engine cannot lay out in one piece', () => {
  test.each([
    ['a word of 5,000 letters', 'x'.repeat(5000)],
    ['a letter with 3,000 combining marks', 'a' + '\u0301'.repeat(3000)],
    ['a word of 2,000 accented letters', 'a\u0301'.repeat(2000)],
    ['a run of emoji', '👍🏽'.repeat(400)],
    ['a long run after words', 'see this: ' + '0123456789abcdef'.repeat(40) + ' and more'],
  ])('%s gets a break opportunity in every few characters, its text unchanged', (_, text) => {
    const shown = view(`before ${text} after`).querySelector('p')!;
    expect(shown.textContent).toBe(`before ${text} after`);
    const parts = pieces(shown);
    expect(parts.length).toBeGreaterThan(1);
    // Each piece is at most a piece's length beyond a space, and more only by the marks that
    // follow its last letter (at most RUN_PIECE of them).
    const piece = /[^\u0000-\u00ff]/.test(text) ? RUN_PIECE : SIMPLE_RUN_PIECE;
    for (const part of parts) {
      const run = part.split(/\s/).reduce((longest, word) => Math.max(longest, word.length), 0);
      expect(run).toBeLessThanOrEqual(piece + RUN_PIECE + 1);
    }
    // A letter keeps its marks unless it has more of them than a piece holds.
    if (!text.startsWith('a\u0301'.repeat(2))) return;
    for (const part of parts.slice(1)) expect(part).not.toMatch(MARK);
  });

  test('a long run is held whole in one span that lines may break anywhere, the words around it outside', () => {
    const run = 'https://example.test/' + 'x'.repeat(3 * SIMPLE_RUN_PIECE);
    const shown = view(`before ${run} after`).querySelector('p')!;
    const held = [...shown.querySelectorAll('span.long-run')];
    expect(held.map((span) => span.textContent)).toEqual([run]);
    expect(held[0].querySelectorAll('wbr').length).toBeGreaterThan(1);
    expect(shown.firstChild?.textContent).toBe('before ');
    expect(shown.lastChild?.textContent).toBe(' after');
  });

  test('a surrogate pair stays whole', () => {
    const parts = pieces(view('😀'.repeat(LONG_RUN)).querySelector('p')!);
    for (const part of parts) expect(part.charCodeAt(0) & 0xfc00).not.toBe(0xdc00);
  });

  test.each([
    ['prose', 'lorem ipsum dolor sit amet '.repeat(400)],
    ['a long address', `see https://example.test/${'path/'.repeat(40)}end`],
    ['a long right-to-left paragraph below the block size', 'שלום עולם '.repeat(Math.floor(BIDI_PIECE / 12))],
  ])('%s is left as it is', (_, text) => {
    const shown = view(text).querySelector('p')!;
    expect(shown.querySelector('wbr, span')).toBeNull();
    expect(shown.textContent).toBe(text.trim());
  });

  test('a long paragraph of right-to-left text is laid out in blocks cut at spaces', () => {
    const words = ['שלום', 'مرحبا', 'hello', '123', '«كتاب»'];
    let text = '';
    for (let i = 0; text.length < 5 * BIDI_PIECE; i++) text += words[i % words.length] + ' ';
    text = text.trim();
    const shown = view(`${text} **bold** end`).querySelector('p')!;
    expect(shown.textContent).toBe(`${text} bold end`);
    const blocks = [...shown.children];
    expect(blocks.length).toBeGreaterThanOrEqual(5);
    for (const block of blocks) {
      expect(block).toHaveClass('block');
      expect(block.textContent!.length).toBeLessThanOrEqual(BIDI_PIECE + 8);
    }
    for (const block of blocks.slice(0, -1)) expect(block.textContent).toMatch(/ $/);
    expect(shown.querySelector('strong')?.textContent).toBe('bold');
  });
});

test('a paragraph beyond 4 KB is laid out only near the visible area, a shorter one as before', () => {
  // The engine of the tests drops the properties from the document, so the view's element is read.
  const style = (md: string) => {
    const root = Markdown({ children: md, rehypePlugins: [rehypeTextLayout], components }) as ReactElement<{
      children: ReactNode;
    }>;
    const first = Children.toArray(root.props.children)[0] as ReactElement<{ children: ReactElement }>;
    // The view's paragraph component, rendered.
    const p = (first.type as (props: unknown) => ReactElement<{ style?: object }>)(first.props);
    return p.props.style;
  };
  expect(style('word '.repeat(LONG_TEXT / 5 + 1))).toMatchObject({ contentVisibility: 'auto' });
  expect(style('word '.repeat(LONG_TEXT / 5 - 1))).toBeUndefined();
});

describe('the direction of a block', () => {
  test.each([
    ['a Hebrew paragraph', 'שלום עולם, זו פסקה.', 'p'],
    ['an Arabic sentence with a Latin word in it', 'مرحبا بالعالم مع كلمة English في الوسط.', 'p'],
    ['a list item', '- שלום עולם\n- עוד אחד', 'li'],
    ['a heading', '## مرحبا بالعالم', 'h2'],
    ['a table cell', '| a | b |\n| - | - |\n| שלום | x |', 'td'],
    ['a long right-to-left paragraph laid out in blocks', 'שלום עולם '.repeat(BIDI_PIECE / 5), 'p'],
  ])('%s holding right-to-left text takes it from its text', (_, text, tag) => {
    const shown = [...view(text).querySelectorAll(tag)].filter((e) => /[\u0590-\u08ff]/.test(e.textContent!));
    expect(shown.length).toBeGreaterThan(0);
    for (const element of shown) expect(element.getAttribute('dir')).toBe('auto');
  });

  test.each([
    ['a paragraph', 'Hello world.', 'p'],
    ['a list item', '- one\n- two', 'li'],
    ['a heading', '## Title', 'h2'],
  ])('%s without right-to-left text has no direction of its own', (_, text, tag) => {
    const shown = view(text).querySelector(tag)!;
    expect(shown).not.toBeNull();
    expect(shown.hasAttribute('dir')).toBe(false);
  });
});
