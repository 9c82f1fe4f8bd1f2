import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { installBridge, type BridgeDouble } from '../test/bridgeDouble';
import { extendBlocks, splitBlocks } from './blocks';
import { MarkdownView } from './MarkdownView';

let bridge: BridgeDouble;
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

  test('tables, footnotes and task lists render', () => {
    const md = '| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\nNote[^1]\n\n[^1]: the note';
    const { container } = render(<MarkdownView content={md} />);
    expect(container.querySelectorAll('td')).toHaveLength(2);
    expect(container.querySelector('input[type=checkbox]')).toBeChecked();
    expect(container.textContent).toContain('the note');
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

  test('a growing text split from its last block matches a split of the whole, at every cut', () => {
    const md =
      '# T\n\npara one\n\n```py\nx = 1\n\n\ny = 2\n```\n\n- a\n\n  more\n- b\n\n  \tcode\n\n' +
      '| x |\n|---|\n| 1 |\n\n~~~\n```\n\n~~~\n\n> q\n\nend\n';
    for (const step of [1, 2, 3, 5, 7, 11]) {
      let text = '';
      let blocks: string[] = [];
      for (let at = step; at < md.length + step; at += step) {
        const next = md.slice(0, at);
        blocks = extendBlocks(text, blocks, next);
        text = next;
        expect(blocks).toEqual(splitBlocks(text));
      }
    }
    expect(extendBlocks('a\n\nb', ['a\n\n', 'b'], 'x\n\ny')).toEqual(['x\n\n', 'y']);
  });
});
