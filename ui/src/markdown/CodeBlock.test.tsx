import { act, render } from '@testing-library/react';
import { Prism as LibraryHighlighter } from 'react-syntax-highlighter';
import { oneLight, vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { preloadHighlighter } from '../test/highlighter';
import { CodeBlock } from './CodeBlock';

// The highlighter module the page loads (and the library's own renderer uses).
let prism: { highlight(code: string, language: string): unknown };
beforeAll(async () => {
  await preloadHighlighter();
  prism = (await import('refractor')).default as typeof prism;
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/**
 * What the code shows: its text in runs of one look, each with the style its characters end up
 * with (the inline styles of the elements around them, inner ones overriding outer ones). The
 * blocks the code is cut into at line ends are left out (a block that ends with a line feed adds
 * no empty line), and so is how they are laid out.
 */
const LAYOUT = new Set(['display', 'content-visibility', 'contain-intrinsic-size']);

function looks(code: Element): [string, string][] {
  const runs: [string, string][] = [];
  const walk = (node: Node, style: Record<string, string>) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const key = Object.entries(style)
        .sort()
        .map(([k, v]) => `${k}:${v}`)
        .join(';');
      const last = runs.at(-1);
      if (last && last[1] === key) last[0] += node.textContent;
      else if (node.textContent) runs.push([node.textContent!, key]);
      return;
    }
    let own = style;
    const attribute = node !== code && node instanceof HTMLElement ? node.getAttribute('style') : null;
    if (attribute) {
      own = { ...style };
      for (const declaration of attribute.split(';')) {
        const colon = declaration.indexOf(':');
        const name = declaration.slice(0, colon).trim();
        if (colon > 0 && !LAYOUT.has(name)) own[name] = declaration.slice(colon + 1).trim();
      }
    }
    // By siblings: a live child list would make each later insertion walk all children (jsdom).
    for (let child = node.firstChild; child; child = child.nextSibling) walk(child, own);
  };
  walk(code, {});
  return runs;
}

/** The block as the highlighter library's own component drew it, with the view's props. */
function libraryBlock(language: string, code: string, dark: boolean) {
  const scheme = dark ? vscDarkPlus : oneLight;
  const { container } = render(
    <LibraryHighlighter
      language={language}
      style={scheme}
      customStyle={{
        margin: 0,
        padding: '1rem',
        fontSize: '0.85rem',
        lineHeight: 1.6,
        background: dark ? '#0d0d14' : '#f8f8fa',
        borderRadius: 0,
      }}
      codeTagProps={{
        className: `language-${language}`,
        style: {
          ...scheme['code[class*="language-"]'],
          ...scheme[`code[class*="language-${language}"]`],
          whiteSpace: 'pre-wrap',
          wordBreak: 'break-word',
        },
      }}
      wrapLongLines
    >
      {code}
    </LibraryHighlighter>,
  );
  return container.querySelector('pre')!;
}

const JS = `// A queue with a bound on the jobs running at once.
export class Queue {
  /* the jobs waiting,
     oldest first */
  waiting = [];
  push(job) {
    const label = \`job \${job.id} of \${this.waiting.length}\`;
    if (/^[a-z]+\\d*$/i.test(job.name)) this.waiting.push({ job, label, at: 0x1f + 2.5e3 });
    return <Badge kind="queued">{label}</Badge>;
  }
}
`;

function jsOfSize(size: number): string {
  let code = '';
  for (let n = 0; code.length < size; n++) code += JS.replace('Queue', `Queue${n}`);
  return code;
}

describe('CodeBlock highlighting', () => {
  test.each([
    ['js', JS],
    ['tsx', JS],
    ['python', 'def f(x):\n    """doc\n    string"""\n    return [i ** 2 for i in range(x)]  # squares\n'],
    ['bash', 'for f in *.txt; do\n  echo "$f" | wc -l > "${f%.txt}.n"\ndone\n'],
    ['css', '.a > b:hover { color: #fff; margin: 0 auto !important }\n@media (max-width: 600px) { .a { display: none } }'],
    ['text', 'plain text\n  indented'],
    ['sh', 'an unknown language: echo $HOME'],
  ])('%s looks as the highlighter library drew it, under dark and light', async (language, code) => {
    for (const dark of [true, false]) {
      // Blocks drawn before follow the change.
      await act(async () => {
        document.documentElement.className = dark ? 'dark' : 'light';
      });
      const library = libraryBlock(language, code, dark);
      const { container } = render(<CodeBlock language={language} code={code} />);
      const pre = container.querySelector('pre')!;
      expect(pre.getAttribute('style')).toBe(library.getAttribute('style'));
      const [mine, theirs] = [pre, library].map((p) => p.querySelector('code')!);
      expect(mine.className).toBe(theirs.className);
      expect(mine.style.cssText.split('; ').sort()).toEqual(theirs.style.cssText.split('; ').sort());
      expect(looks(mine)).toEqual(looks(theirs));
      if (language === 'js') expect(looks(mine).length).toBeGreaterThan(40); // it is highlighted
    }
  });

  // The highlighter at about 1 ms per KB, counting the code each call gets.
  function slowHighlighter() {
    const calls: number[] = [];
    const original = prism.highlight.bind(prism);
    vi.spyOn(prism, 'highlight').mockImplementation((code: string, language: string) => {
      calls.push(code.length);
      const until = performance.now() + code.length / 1024;
      while (performance.now() < until);
      return original(code, language);
    });
    return calls;
  }

  function frames(until: () => boolean, limit = 400): number[] {
    const perFrame: number[] = [];
    for (let n = 0; n < limit && !until(); n++) {
      const before = calls.length;
      act(() => vi.advanceTimersToNextFrame());
      perFrame.push(calls.slice(before).reduce((a, b) => a + b, 0));
    }
    return perFrame;
  }
  let calls: number[] = [];

  test('a long block shows all its code at once and is highlighted a few KB after each frame', () => {
    document.documentElement.className = 'dark';
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    const code = jsOfSize(14 * 1024);
    const whole = JSON.stringify(looks(libraryBlock('js', code, true).querySelector('code')!));
    calls = slowHighlighter();
    const { container } = render(<CodeBlock language="js" code={code} />);
    const shown = container.querySelector('code')!;
    // The render that shows the block highlights nothing of it: the code is there, plain.
    expect(calls).toEqual([]);
    expect(shown.textContent).toBe(code);

    const done = () => JSON.stringify(looks(shown)) === whole;
    const perFrame = frames(done);
    // Cut where no token runs across, the slices give the look of one whole highlighting.
    expect(done()).toBe(true);
    expect(shown.textContent).toBe(code);
    // No call takes on more than a slice, a frame no more than what fits in its time (8 ms here
    // is 8 KB) and one slice beyond, so the frames keep coming.
    expect(Math.max(...calls)).toBeLessThanOrEqual(16 * 1024);
    expect(Math.max(...perFrame)).toBeLessThanOrEqual(8 * 1024 + 16 * 1024);
    expect(perFrame.length).toBeGreaterThan(1);
  });

  test('a growing block keeps what it highlighted and does only its end again', async () => {
    document.documentElement.className = 'dark';
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
    const first = jsOfSize(9 * 1024);
    // The stream goes on, and ends mid-token: a comment opened in the last chunk.
    const more = first + jsOfSize(5 * 1024).replace('Queue0', 'Later') + '/* an open\n comment';
    const [wholeFirst, wholeMore, wholeLight] = [
      [first, true],
      [more, true],
      [more, false],
    ].map(([code, dark]) => JSON.stringify(looks(libraryBlock('js', code as string, dark as boolean).querySelector('code')!)));
    calls = slowHighlighter();
    const { container, rerender } = render(<CodeBlock language="js" code={first} />);
    const shown = container.querySelector('code')!;
    const shows = (whole: string) => () => JSON.stringify(looks(shown)) === whole;
    frames(shows(wholeFirst));
    expect(shows(wholeFirst)()).toBe(true);
    calls.length = 0;
    rerender(<CodeBlock language="js" code={more} />);
    expect(shown.textContent).toBe(more);
    const done = shows(wholeMore);
    frames(done);
    expect(done()).toBe(true);
    // Only the last slice of the first code (it reached its end) and the new code went again.
    expect(calls.reduce((a, b) => a + b, 0)).toBeLessThan(more.length - first.length + 4 * 1024 + 1);

    // Another look is only other styles: nothing is highlighted again.
    calls.length = 0;
    await act(async () => {
      document.documentElement.className = 'light';
    });
    frames(() => false, 3);
    expect(calls).toEqual([]);
    expect(shows(wholeLight)()).toBe(true);
  });
});

describe('CodeBlock pieces', () => {
  const lines = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => `line ${from + i}: some text of the code`).join('\n');
  const pieceElements = (container: HTMLElement) =>
    [...container.querySelector('code')!.children].filter((e) => (e as HTMLElement).style.display === 'block');

  test('code is shown in blocks of at most 64 lines cut at line ends, and growing changes only its end', () => {
    const first = lines(0, 300);
    const { container, rerender } = render(<CodeBlock language="text" code={first} />);
    const before = pieceElements(container);
    expect(before.map((p) => p.textContent).join('')).toBe(first);
    expect(before.length).toBeGreaterThanOrEqual(5);
    for (const piece of before) expect(piece.textContent!.split('\n').length - 1).toBeLessThanOrEqual(64);
    for (const piece of before.slice(0, -1)) expect(piece.textContent).toMatch(/\n$/);

    const changed = new Set<Node>();
    const observer = new MutationObserver((records) => records.forEach((r) => changed.add(r.target)));
    observer.observe(container.querySelector('code')!, { subtree: true, childList: true, characterData: true });
    const more = first + '\n' + lines(300, 400);
    rerender(<CodeBlock language="text" code={more} />);
    for (const record of observer.takeRecords()) changed.add(record.target);
    observer.disconnect();
    const after = pieceElements(container);
    expect(after.map((p) => p.textContent).join('')).toBe(more);
    // The pieces before the last one are the same elements, untouched.
    const last = before.at(-1)!;
    for (const [i, piece] of before.slice(0, -1).entries()) expect(after[i]).toBe(piece);
    for (const node of changed)
      expect(node === container.querySelector('code') || last.contains(node) || !before.some((p) => p.contains(node))).toBe(true);
  });
});

test('a long block is highlighted only once it comes near the visible area', () => {
  document.documentElement.className = 'dark';
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
  const observers: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
  vi.stubGlobal(
    'IntersectionObserver',
    class {
      constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
        observers.push(callback);
      }
      observe() {}
      disconnect() {}
    },
  );
  const calls: number[] = [];
  const original = prism.highlight.bind(prism);
  vi.spyOn(prism, 'highlight').mockImplementation((code: string, language: string) => {
    calls.push(code.length);
    return original(code, language);
  });
  let code = '';
  for (let n = 0; code.length < 12 * 1024; n++) code += `const value${n} = compute(${n}, 'text');\n`;
  const { container } = render(<CodeBlock language="js" code={code} />);
  for (let n = 0; n < 5; n++) act(() => vi.advanceTimersToNextFrame());
  expect(calls).toEqual([]);
  expect(container.querySelector('code')!.textContent).toBe(code);
  act(() => observers.forEach((report) => report([{ isIntersecting: true }])));
  for (let n = 0; n < 10; n++) act(() => vi.advanceTimersToNextFrame());
  expect(calls.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(code.length);
  expect(container.querySelectorAll('code span[style*="color"]').length).toBeGreaterThan(100);
});
