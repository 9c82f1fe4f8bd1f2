import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { installBridge, type BridgeDouble } from '../test/bridgeDouble';
import { preloadHighlighter } from '../test/highlighter';
import { BlockCutter, blocksStandAlone, codeUnit, MAX_DEPTH, splitBlocks, UNIT_LIMITS } from './blocks';
import { FRAME_SHOWN_CHARS, MarkdownView, NOTHING_SHOWN, progress, WholeMarkdown } from './MarkdownView';

let bridge: BridgeDouble;
beforeAll(preloadHighlighter);
beforeEach(() => {
  bridge = installBridge();
});

describe('MarkdownView', () => {
  test('an empty text renders nothing', () => {
    const { container } = render(<MarkdownView content="" />);
    expect(container).toBeEmptyDOMElement();
  });

  test('raw HTML and script tags stay literal text', () => {
    const { container } = render(
      <MarkdownView content={'<script>alert(1)</script>\n\nhi <b>bold</b> <img src=x onerror=alert(1)>'} />,
    );
    expect(container.querySelector('script, b, img')).toBeNull();
    expect(container.textContent).toContain('<script>alert(1)</script>');
    expect(container.textContent).toContain('<b>bold</b>');
  });

  test.each([
    ['[x](javascript:alert(1))', ''],
    ['[x](JavaScript:alert(1))', ''],
    ['[x](data:text/html,hi)', ''],
    ['[x](mailto:a@b.c)', 'mailto:a@b.c'],
    ['[x](HTTPS://example.test/a)', 'HTTPS://example.test/a'],
    ['[x](relative/path)', 'relative/path'],
    ['[x]()', '#'],
  ])('link %s gets the address %j', (md, href) => {
    render(<MarkdownView content={md} />);
    const link = screen.getByRole('link', { name: 'x' });
    expect(link.getAttribute('href') ?? '').toBe(href === '' ? '#' : href);
    expect(link).toHaveAttribute('target', '_blank');
    expect(link).toHaveAttribute('rel', 'noopener noreferrer');
  });

  test('a click opens the address through the opener and does not navigate', async () => {
    render(<MarkdownView content="[site](https://example.test/x)" />);
    const link = screen.getByRole('link', { name: 'site' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.test/x' }]);
  });

  test.each([
    ['```\nplain\n```', 'text', 'plain'],
    ['```ts\nconst a = 1;\n```', 'ts', 'const a = 1;'],
    ['```c++\nint x;\n```', 'c', 'int x;'],
    ['```objective-c\nid x;\n```', 'objective', 'id x;'],
    ['`two\nlines`', 'text', 'two lines'],
  ])('%j becomes a block labelled %s', (md, label, code) => {
    const { container } = render(<MarkdownView content={md} />);
    expect(screen.getByText(label, { selector: 'span' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    expect(container.querySelector('pre')?.textContent).toBe(code);
    // No block inside a paragraph (the parser would close the paragraph before it).
    expect(container.querySelector('p div, p pre')).toBeNull();
  });

  test('a paragraph around inline code that spans lines keeps its text and spacing as a block', () => {
    const { container } = render(<MarkdownView content={'see *the `two\nlines`* here\n\nnext'} />);
    expect(container.querySelector('p div, p pre')).toBeNull();
    const outer = container.querySelector('pre')!.closest('.mb-3')!;
    expect(outer.tagName).toBe('DIV');
    expect(outer.textContent).toMatch(/^see the text.*Copytwo lines here$/);
    expect(container.querySelectorAll('p')).toHaveLength(1);
  });

  test('inline code on one line stays inline', () => {
    const { container } = render(<MarkdownView content="use `npm ci` here" />);
    expect(container.querySelector('pre')).toBeNull();
    expect(container.querySelector('code')?.textContent).toBe('npm ci');
  });

  test('copy writes the code without the fence line end, then reads Copied! for 2 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<MarkdownView content={'```py\nprint(1)\n```'} />);
    await user.click(screen.getByRole('button', { name: 'Copy' }));
    expect(writeText).toHaveBeenCalledWith('print(1)');
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    vi.useRealTimers();
  });

  test('code blocks follow the root class between dark and light without a re-render', async () => {
    document.documentElement.className = 'dark';
    const { container } = render(<MarkdownView content={'```\nx\n```'} />);
    const pre = () => container.querySelector('pre') as HTMLElement;
    expect(pre().style.background).toContain('rgb(13, 13, 20)');
    document.documentElement.className = 'light';
    await waitFor(() => expect(pre().style.background).toContain('rgb(248, 248, 250)'));
  });

  test.each([
    ['dark', /^Menlo, Monaco, Consolas/, '13px', '4'],
    ['light', /^"Fira Code", "Fira Mono", Menlo/, '', '2'],
  ])('under %s the code takes its colour scheme\'s fonts and a line height of 1.5', (theme, family, size, tab) => {
    document.documentElement.className = theme;
    const { container } = render(<MarkdownView content={'```ts\nconst a = 1;\n```'} />);
    const pre = container.querySelector('pre') as HTMLElement;
    const code = pre.querySelector('code') as HTMLElement;
    expect(pre.style.fontSize).toBe('0.85rem');
    expect(pre.style.lineHeight).toBe('1.6');
    expect(code.style.fontFamily).toMatch(family);
    expect(code.style.fontSize).toBe(size); // none under light: the block's 0.85rem
    expect(code.style.lineHeight).toBe('1.5');
    expect(code.style.getPropertyValue('tab-size')).toBe(tab);
    expect(code.style.whiteSpace).toBe('pre-wrap'); // long lines wrap
    expect(code).toHaveClass('language-ts');
  });

  test('tables, footnotes and task lists render', () => {
    const md = '| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\nNote[^1]\n\n[^1]: the note';
    const { container } = render(<MarkdownView content={md} />);
    expect(container.querySelectorAll('td')).toHaveLength(2);
    expect(container.querySelector('input[type=checkbox]')).toBeChecked();
    expect(container.textContent).toContain('the note');
  });

  test.each([
    ['default', '---', ''],
    ['centred', ':-:', 'center'],
    ['right', '--:', 'right'],
    ['left', ':--', 'left'],
  ])('a %s column keeps its header cell left-aligned and aligns its body cells', (_, rule, align) => {
    const { container } = render(<MarkdownView content={`| head |\n|${rule}|\n| body |`} />);
    const th = container.querySelector('th') as HTMLElement;
    expect(th).toHaveClass('text-left');
    expect(th.style.textAlign).toBe('');
    expect((container.querySelector('td') as HTMLElement).style.textAlign).toBe(align);
  });

  test('a streaming answer renders the same blocks as the final one', async () => {
    const md = '# Title\n\nOne para.\n\n```js\nlet a;\n\nlet b;\n```\n\n- a\n- b\n\n| x |\n|---|\n| 1 |\n\nlast';
    const streamed = render(<MarkdownView content={md} streaming />);
    await waitFor(() => expect(streamed.container.querySelector('table')).not.toBeNull());
    const final = render(<MarkdownView content={md} />);
    const tags = (html: string) => html.replace(/>\s+</g, '><');
    expect(tags(streamed.container.innerHTML)).toBe(tags(final.container.innerHTML));
  });

  test('a long answer streamed in steps, and then changed at its start, shows what a single render shows', async () => {
    const paragraphs = (n: number, first = 'p0') => [first, ...Array.from({ length: n - 1 }, (_, i) => `p${i + 1}`)].join('\n\n');
    const tags = (html: string) => html.replace(/>\s+</g, '><');
    const final = (md: string) => tags(render(<MarkdownView content={md} />).container.innerHTML);
    const streamed = render(<MarkdownView content={paragraphs(40)} streaming />);
    for (const md of [paragraphs(40), paragraphs(75), paragraphs(75, 'changed')]) {
      streamed.rerender(<MarkdownView content={md} streaming />);
      const expected = final(md);
      await waitFor(() => expect(tags(streamed.container.innerHTML)).toBe(expected));
    }
  });
});

describe('splitBlocks', () => {
  test.each([
    ['a\n\nb', ['a\n\n', 'b']],
    ['```\nx\n\ny\n```\n\nz', ['```\nx\n\ny\n```\n\n', 'z']],
    ['- a\n\n  more\n- b', ['- a\n\n  more\n- b']],
    ['only', ['only']],
  ])('%j', (text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
    expect(splitBlocks(text).join('')).toBe(text);
  });

  test('a long table is cut into units of bounded cells, each parsed with the head, keeping every row in order', () => {
    const head = '| a | b | c | d | e |\n|---|---|---|---|---|\n';
    const md = head + Array.from({ length: 600 }, (_, i) => `| ${i} | b${i} | c | d | e |`).join('\n');
    const units = splitBlocks(md);
    expect(units.length).toBeGreaterThan(1);
    const bodies = units.map((unit, i) => (i === 0 ? unit : unit.slice(head.length)));
    units.slice(1).forEach((unit) => expect(unit.startsWith(head)).toBe(true));
    // A unit is cut at the first row past the limit.
    for (const body of bodies) expect(body.split('|').length - 1).toBeLessThanOrEqual(UNIT_LIMITS.tableCells + 12);
    expect(bodies.join('')).toBe(md);
  });

  test('a growing text split from its last block matches a split of the whole, at every cut', () => {
    const md =
      '# T\n\npara one\n\n```py\nx = 1\n\n\ny = 2\n```\n\n- a\n\n  more\n- b\n\n  \tcode\n\n' +
      '| x |\n|---|\n| 1 |\n\n~~~\n```\n\n~~~\n\n> q\n\nend\n';
    for (const step of [1, 2, 3, 5, 7, 11]) {
      const cutter = new BlockCutter();
      for (let at = step; at < md.length + step; at += step) {
        const text = md.slice(0, at);
        expect(cutter.update(text)).toEqual(splitBlocks(text));
      }
    }
    const cutter = new BlockCutter();
    cutter.update('a\n\nb');
    expect(cutter.update('x\n\ny')).toEqual(['x\n\n', 'y']);
  });
});

// An answer of the kind the streaming benchmark sends: sections of prose with inline marks, bullet
// and numbered lists, a quote, a table and three code blocks with blank lines in them.
const longAnswer = (() => {
  const code = (lang: string, n: number) =>
    '```' + lang + '\n' + Array.from({ length: n }, (_, i) => (i % 4 === 3 ? '' : `line_${i} = [${i}]`)).join('\n') + '\n```\n';
  const parts = ['# A long answer\n'];
  for (let s = 1; s <= 9; s++) {
    if (s === 2) parts.push(code('python', 12));
    if (s === 4) parts.push('| Step | Input | Time |\n|---|---|---:|\n| one | `a` | 3.1 |\n| two | `b` | 4.2 |\n');
    if (s === 5) parts.push(code('ts', 9));
    if (s === 8) parts.push(code('bash', 7));
    parts.push(`## Section ${s}\n`);
    parts.push(`This explains **bold** with \`code_${s}\` and a [link](https://example.test/${s}). More words.\n`);
    parts.push(Array.from({ length: 3 }, (_, i) => `- item ${i} *em* words`).join('\n') + '\n');
    parts.push('Words: and more words.\n');
    parts.push(Array.from({ length: 3 }, (_, i) => `${i + 1}. step \`v${i}\``).join('\n') + '\n');
    if (s % 3 === 0) parts.push('> a quoted line.\n');
  }
  return parts.join('\n');
})();

describe('a finished answer kept in blocks', () => {
  // Each case: a text, and whether its blocks may stand for it. Where they may, the blocks
  // rendered one by one must give the document a single parse of the whole text gives.
  test.each([
    ['the benchmark kind of answer', longAnswer, true],
    ['paragraphs, heading, rule, quote', '# T\n\none\n\n---\n\n> q\n\n> r\n\nend', true],
    ['setext headings', 'Title\n=====\n\nSub\n---\n\ntext\n\n===\n\n---', true],
    ['a tight list, then a paragraph, then an ordered list', '- a\n- b\n\ntext\n\n3. c\n4. d', true],
    ['a list item continued by an indented paragraph', '- a\n\n  more\n- b\n\nafter', true],
    ['indented code after a paragraph', 'para\n\n    code\n\n    more\n\nend', true],
    ['fenced code with blank lines', '```py\nx = 1\n\n\ny = 2\n```\n\n~~~\n```\n\n~~~\n\nz', true],
    ['an unclosed fence', 'a\n\n```\nx\n\ny', true],
    ['a table', '| a | b |\n|---|:-:|\n| 1 | 2 |\n\nafter', true],
    ['a list split by a blank line (one loose list)', '- a\n\n- b', false],
    ['an ordered list split by a blank line', '1. a\n2. b\n\n3. c', false],
    ['a list after a paragraph and a list', 'p\n- a\n\n- b', false],
    ['a sibling item indented one space', '- a\n\n - b', false],
    ['a reference link', 'see [x]\n\n[x]: https://example.test', false],
    ['a multi-line reference label', 'see [a b]\n\n[a\nb]: https://example.test', false],
    ['a footnote', 'Note[^1]\n\n[^1]: the note', false],
    ['an HTML block over a blank line', '<pre>\na\n\nb\n</pre>\n\nc', false],
    ['an HTML comment', '<!--\n\nx\n-->', false],
    ['a backtick fence with a backtick in its info', '``` a`b\n\n```\ncode\n\nmore\n```', false],
    ['a list item\'s fence closed at the margin', '- a\n  ```\n  x\n```\n\nfoo\n\nbar', false],
    ['a fence indented four spaces in a list', '- a\n\n    ```\n    x\n\n    y\n    ```', false],
  ])('%s', async (_name, md, standAlone) => {
    expect(blocksStandAlone(md)).toBe(standAlone);
    if (!standAlone) return;
    const blocks = render(<MarkdownView content={md} streaming />).container.firstElementChild as HTMLElement;
    const whole = render(<WholeMarkdown text={md} />).container;
    // A single parse puts a line break between top-level elements, which shows as nothing
    // between blocks; everything else must be the same.
    const breaks = (html: string) => html.replace(/>\n+</g, '><');
    await waitFor(() => expect(breaks(blocks.innerHTML)).toBe(breaks(whole.innerHTML)));
  });

  test('the end of a streamed answer keeps its elements, unless the text needs a single parse', () => {
    const md = '# T\n\none\n\n- a\n- b';
    const view = render(<MarkdownView content={md} streaming />);
    const heading = view.container.querySelector('h1');
    view.rerender(<MarkdownView content={md} />);
    expect(view.container.querySelector('h1')).toBe(heading);

    const noted = md + '\n\nNote[^1]\n\n[^1]: the note';
    view.rerender(<MarkdownView content={noted} streaming />);
    view.rerender(<MarkdownView content={noted} />);
    expect(view.container.querySelector('section[data-footnotes] li')?.textContent).toContain('the note');
    expect(view.container.querySelector('sup a')?.getAttribute('href')).toMatch(/fn-1$/);
  });
});

// Replies shaped to make the parser's work superlinear in their size or the document deep: each
// must be shown (its last words in the document), nested no deeper than the bound, whether it
// streamed in or arrived whole.
describe('hostile replies', () => {
  const table = (columns: number) =>
    ['|' + ' h |'.repeat(columns), '|' + '---|'.repeat(columns), '|' + ' 1 |'.repeat(columns - 1) + ' cell end |'].join('\n');
  const indented = (levels: number) => Array.from({ length: levels }, (_, i) => ' '.repeat(2 * i) + `- level ${i}`).join('\n');
  const lazy = (levels: number) => Array.from({ length: levels }, (_, i) => ' '.repeat(2 * i) + `- item ${i}\nlazy`).join('\n');
  const shapes: [string, string, string][] = [
    ['a list marker 10,000 times', '- '.repeat(10000) + 'deep list', 'deep list'],
    ['a quote marker 10,000 times', '>'.repeat(10000) + ' deep quote', 'deep quote'],
    ['mixed markers', '> 1. - '.repeat(2000) + 'mixed end', 'mixed end'],
    ['a list indented 300 levels', indented(300), 'level 299'],
    ['an indented list kept shallow-looking by lazy lines', lazy(300), 'item 299'],
    ['350 KB of brackets', '['.repeat(350000) + ' bracket end', 'bracket end'],
    ['closing brackets and emphasis marks', ']*_'.repeat(20000) + ' marks end', 'marks end'],
    ['a table of 5,000 columns', table(5000), 'cell end'],
  ];
  /** The most lists and quotes any element of the container is inside. */
  const depth = (container: Element) => {
    let most = 0;
    for (const element of container.querySelectorAll('li, blockquote')) {
      let n = 0;
      for (let at: Element | null = element; at && at !== container; at = at.parentElement)
        if (/^(UL|OL|BLOCKQUOTE)$/.test(at.tagName)) n++;
      most = Math.max(most, n);
    }
    return most;
  };

  test.each(shapes)('%s is shown within the nesting bound', async (_name, md, end) => {
    for (const streaming of [false, true]) {
      const { container, unmount } = render(<MarkdownView content={md} streaming={streaming} />);
      await waitFor(() => expect(container.textContent).toContain(end), { timeout: 20000 });
      expect(depth(container)).toBeLessThanOrEqual(MAX_DEPTH);
      unmount();
    }
  }, 60000);

  test('nesting up to the bound is kept, deeper markers are shown as text', () => {
    const md = '- '.repeat(MAX_DEPTH + 2) + 'deep';
    const { container } = render(<MarkdownView content={md} />);
    expect(depth(container)).toBe(MAX_DEPTH);
    expect(container.textContent?.trim()).toBe('- - deep');
  });

  test('a reply bigger than a frame parses is shown over several frames, from its start', async () => {
    const md = Array.from({ length: 20000 }, (_, i) => `line ${i}`).join('\n');
    const { container } = render(<MarkdownView content={md} />);
    const first = container.textContent ?? '';
    expect(first.startsWith('line 0')).toBe(true);
    expect(first).not.toContain('line 19999');
    await waitFor(() => expect(container.textContent).toContain('line 19999'), { timeout: 20000 });
    // Every line once, in order (compared whole, as the text is too long to show a difference).
    const shown = [...container.querySelectorAll('p')].map((p) => p.textContent).join('\n');
    expect(shown === md).toBe(true);
  }, 60000);
});

// Replies of ordinary constructs too big for a frame (the benchmark's are megabytes; these are a
// tenth of that or less, enough to be cut into many units): streamed in chunks, several to a
// frame, each must end with every part of its text shown once and in order.
describe('long replies streamed in chunks', () => {
  // Animation frames run when the test says so.
  let pending: Map<number, FrameRequestCallback>;
  beforeEach(() => {
    pending = new Map();
    let id = 0;
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      pending.set(++id, callback);
      return id;
    });
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((frame) => void pending.delete(frame));
  });
  afterEach(() => vi.restoreAllMocks());
  const frame = () =>
    act(() => {
      const due = [...pending.values()];
      pending.clear();
      for (const callback of due) callback(performance.now());
    });
  const texts = (container: Element, selector: string) => [...container.querySelectorAll(selector)].map((e) => e.textContent);

  const head = '| a | b | c | d | e |\n|---|---|---|---|---|\n';
  const rows = Array.from({ length: 600 }, (_, i) => [`${i}`, `cell ${i}`, 'more', 'text', `${i * 7}`]);
  const lines = Array.from({ length: 3000 }, (_, i) => `line ${i}`);
  const paragraphs = Array.from({ length: 1500 }, (_, i) => `Paragraph ${i}: some words of text`);
  const words = 'lorem ipsum dolor sit amet '.repeat(4000).trim();
  const shapes: [string, string, (container: Element) => string[], string[]][] = [
    ['3,000 lines', lines.join('\n'), (c) => texts(c, 'p').join('\n').split('\n'), lines],
    ['1,500 paragraphs', paragraphs.join('\n\n'), (c) => texts(c, 'p') as string[], paragraphs],
    // Cut in pieces of a unit's length, a word may be split between two paragraphs.
    ['one line of 108 KB', words, (c) => [texts(c, 'p').join('').replace(/\s+/g, '')], [words.replace(/\s+/g, '')]],
    ['a table of 600 rows', head + rows.map((r) => `| ${r.join(' | ')} |`).join('\n'), (c) => texts(c, 'td') as string[], rows.flat()],
  ];

  test.each(shapes)('%s', (_name, md, shown, expected) => {
    const view = render(<MarkdownView content="" streaming />);
    const step = Math.ceil(md.length / 60);
    for (let at = step, n = 0; at < md.length + step; at += step, n++) {
      view.rerender(<MarkdownView content={md.slice(0, at)} streaming />);
      if (n % 3 === 2) frame();
    }
    view.rerender(<MarkdownView content={md} />);
    while (pending.size > 0) frame();
    const got = shown(view.container);
    // Compared whole: the texts are too long for a readable difference.
    expect(got.length).toBe(expected.length);
    expect(got.every((text, i) => text === expected[i])).toBe(true);
  }, 60000);

  test('chunks arriving between two frames add nothing to what a frame parses', () => {
    // A text of its own: blocks parsed before (by the cases above) would cost nothing.
    const md = Array.from({ length: 8000 }, (_, i) => `row ${i}`).join('\n');
    const view = render(<MarkdownView content={md} streaming />);
    const first = view.container.querySelectorAll('p').length;
    expect(first).toBeLessThan(splitBlocks(md).length);
    for (let i = 1; i <= 20; i++) view.rerender(<MarkdownView content={md + ' more'.repeat(i)} streaming />);
    expect(view.container.querySelectorAll('p').length).toBe(first);
    frame();
    expect(view.container.querySelectorAll('p').length).toBeGreaterThan(first);
  });

  test('blocks parsed before are still added a frame share at a time to a view that has not shown them', () => {
    // Twenty blocks of 8 KB, parsed by one view; a second view of the same text (an answer shown
    // again, or a reply that repeats itself) takes them over several frames.
    const blocks = Array.from({ length: 20 }, (_, i) => `${i} ${'word '.repeat(1600)}\n\n`);
    let seen = NOTHING_SHOWN;
    for (let n = 0; n < 100 && seen.blocks.length < blocks.length; n++) seen = progress(blocks, seen, false);
    expect(seen.blocks).toHaveLength(blocks.length);
    let again = NOTHING_SHOWN;
    const perFrame: number[] = [];
    while (again.blocks.length < blocks.length) {
      const next = progress(blocks, again, false);
      perFrame.push(next.blocks.slice(again.blocks.length).reduce((n, b) => n + b.length, 0));
      again = next;
    }
    expect(Math.max(...perFrame)).toBeLessThanOrEqual(FRAME_SHOWN_CHARS);
    expect(perFrame.length).toBeGreaterThan(1);
  });

  test('the growing last block is parsed again only after a multiple of its last parse time, and whole at the end', () => {
    // Each reading of this clock is 10 ms after the one before: each parse takes 10 ms.
    let t = 0;
    const ticking = () => (t += 10);
    const shown = progress(['a\n\n', 'tail'], NOTHING_SHOWN, true, ticking);
    expect(shown.blocks).toEqual(['a\n\n', 'tail']);
    const at = (ms: number) => () => shown.tailParsed + ms;
    const soon = progress(['a\n\n', 'tail grown'], shown, true, at(5));
    expect(soon.blocks).toEqual(['a\n\n', 'tail']);
    expect(progress(['a\n\n', 'tail grown'], soon, true, at(100)).blocks).toEqual(['a\n\n', 'tail grown']);
    expect(progress(['a\n\n', 'tail grown'], soon, false, at(5)).blocks).toEqual(['a\n\n', 'tail grown']);
    // A block after it is new, and is shown.
    expect(progress(['a\n\n', 'tail grown\n\n', 'next'], soon, true, at(5)).blocks).toEqual(['a\n\n', 'tail grown\n\n', 'next']);
  });
});

describe('a unit of fenced code alone', () => {
  test.each([
    ['```js\nconst a = 1;\n```', true],
    ['```\nplain\n```\n\n', true],
    ['```c++\nint x;\n```', true],
    ['~~~~python\nx = """\n```\n"""\n~~~~', true],
    ['```ts\nlet a;\n\n', true], // not closed yet: a streaming answer's last block
    ['```ts\nlet a;', true],
    ['```\n```', true],
    ['```\na\n\n```', true],
    ['```\na\n  ```  ', true],
    ['````md\n```js\nx\n```\n````', true],
    ['```js title="a.js"\na\n```', false], // an info string with a space
    ['```js\na\n```\ntext after', false],
    ['   ```js\n   a\n   ```', false], // indented: the parser takes the indentation off
    ['```a&amp;b\nx\n```', false],
  ])('%j is shown as the parser shows it (without parsing: %s)', (md, fast) => {
    expect(codeUnit(md) !== null).toBe(fast);
    const parsed = render(<WholeMarkdown text={md} />).container.innerHTML;
    const shown = render(<MarkdownView content={md} />).container.querySelector('.selectable-text')!.innerHTML;
    expect(shown).toBe(parsed);
  });
});
