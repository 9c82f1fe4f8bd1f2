// MarkdownView: an answer rendered as CommonMark + GFM. Raw HTML stays literal text, addresses
// outside the allowed schemes become empty, links open in the default browser (the page never
// navigates away), code with a language or spanning lines becomes a CodeBlock.
//
// While `streaming`, the text is rendered at most once per animation frame and only its last
// block is parsed again (finished blocks are memoised). A finished text stays in blocks when they
// make the same document as one parse of the whole (`blocksStandAlone`), so the end of an answer
// re-parses nothing: the view keeps its blocks, and a new view of the same text takes each block's
// elements from the parses the streaming view made. Otherwise (footnotes, reference links, a list
// split by blank lines, ...) the whole text is rendered once, as a single parse gives it, when it
// is of a size and shape one parse handles in a frame's time.
//
// Any reply must leave the page responsive, so the work is bounded twice: each block is bounded in
// size and in what it asks of the parser (blocks.ts: deeper nesting and runaway marks are shown as
// text, tables are cut by cells), and a frame parses new blocks only up to `FRAME_CHARS` and
// `FRAME_PARSE_MS`, the rest following in the next frames: a huge reply is shown progressively
// instead of in one long block of work. The bound is per frame, not per render (a streaming
// answer renders on every chunk), and a last block that is slow to parse is parsed again only
// every few frames while it grows (`TAIL_WAIT`).
import { memo, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from 'react';
import Markdown, { defaultUrlTransform, type Components, type ExtraProps } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { opener } from '../bridge';
import { BlockCutter, blocksStandAlone, codeUnit, guardBlock, UNIT_LIMITS } from './blocks';
import { CodeBlock } from './CodeBlock';
import { breakRuns, rehypeTextLayout } from './textLayout';

const LANGUAGE = /language-(\w+)/;

type Node = NonNullable<ExtraProps['node']>;

function spansLines(node: Node | undefined): boolean {
  const start = node?.position?.start.line;
  const end = node?.position?.end.line;
  return start !== undefined && end !== undefined && end > start;
}

// Inline code that spans lines becomes a block too; the paragraph around such code is drawn as a
// block of its own (a paragraph cannot hold the code block's frame).
function holdsCodeBlock(node: Node): boolean {
  return node.children.some(
    (child) => child.type === 'element' && ((child.tagName === 'code' && spansLines(child)) || holdsCodeBlock(child)),
  );
}

function Code({ className, children, node }: { className?: string; children?: ReactNode } & ExtraProps) {
  const match = LANGUAGE.exec(className ?? '');
  if (match || spansLines(node)) {
    const code = String(children ?? '').replace(/\n$/, '');
    return <CodeBlock language={match ? match[1] : 'text'} code={code} />;
  }
  return (
    <code className="rounded bg-surface px-1.5 py-0.5 font-mono text-xs text-accent-hover">{children}</code>
  );
}

function openLink(event: React.MouseEvent<HTMLAnchorElement>, href: string | undefined) {
  event.preventDefault();
  if (href && /^[a-z][a-z0-9+.-]*:/i.test(href)) opener.openUrl(href).catch((e) => console.error('open_url failed:', e));
}

export const components: Components = {
  pre: ({ children }) => <>{children}</>,
  code: Code,
  a: ({ href, children }) => (
    <a
      href={href || '#'}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => openLink(e, href)}
      className="text-accent underline decoration-accent/30 hover:decoration-accent"
    >
      {children}
    </a>
  ),
  // The style is the one the text layout step gives a long paragraph, the direction the one it
  // gives a block of right-to-left text.
  p: ({ children, node, style, dir }) =>
    node && holdsCodeBlock(node) ? (
      <div className="mb-3 last:mb-0">{children}</div>
    ) : (
      <p style={style} dir={dir} className="mb-3 last:mb-0">
        {children}
      </p>
    ),
  ul: ({ children }) => <ul className="mb-3 list-disc pl-5 last:mb-0">{children}</ul>,
  ol: ({ children, start }) => (
    <ol start={start} className="mb-3 list-decimal pl-5 last:mb-0">
      {children}
    </ol>
  ),
  li: ({ children, className, dir }) => (
    <li dir={dir} className={`mb-1 ${className ?? ''}`}>
      {children}
    </li>
  ),
  h1: ({ children, dir }) => (
    <h1 dir={dir} className="mt-5 mb-3 text-xl font-bold text-text-primary">
      {children}
    </h1>
  ),
  h2: ({ children, dir }) => (
    <h2 dir={dir} className="mt-4 mb-2 text-lg font-semibold text-text-primary">
      {children}
    </h2>
  ),
  h3: ({ children, dir }) => (
    <h3 dir={dir} className="mt-3 mb-2 text-base font-semibold text-text-primary">
      {children}
    </h3>
  ),
  blockquote: ({ children }) => (
    <blockquote className="my-3 border-l-2 border-accent pl-4 text-text-secondary italic">{children}</blockquote>
  ),
  table: ({ children }) => (
    <div className="my-3 overflow-x-auto rounded-lg border border-border">
      <table className="w-full text-sm">{children}</table>
    </div>
  ),
  // Header cells are left-aligned whatever the column's alignment; the body cells follow it.
  th: ({ children, dir }) => (
    <th dir={dir} className="bg-surface px-3 py-2 text-left font-semibold text-text-primary">
      {children}
    </th>
  ),
  td: ({ children, style, dir }) => (
    <td style={style} dir={dir} className="border-t border-border px-3 py-2 text-text-secondary">
      {children}
    </td>
  ),
  hr: () => <hr className="my-4 border-border" />,
};

const remarkPlugins = [remarkGfm];
const rehypePlugins = [rehypeTextLayout];

// A text is parsed whole only up to this size, and only when none of its blocks needs bounding.
const WHOLE_CHARS = 4 * UNIT_LIMITS.chars;

/** Whether one parse of the whole text stays within what a few frames can afford. */
function parsedWhole(text: string): boolean {
  if (text.length > WHOLE_CHARS) return false;
  const cutter = new BlockCutter();
  const blocks = cutter.update(text);
  return (
    !cutter.sized &&
    blocks.every((block) => {
      const guarded = guardBlock(block);
      return guarded.text === block && !guarded.plain;
    })
  );
}

export const WholeMarkdown = memo(function WholeMarkdown({ text }: { text: string }) {
  return (
    <Markdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={components}
      urlTransform={defaultUrlTransform}
    >
      {text}
    </Markdown>
  );
});

// The elements of the blocks parsed last, by their text: the finished answer is usually shown by a
// new view (the callers move it from the answer under way to the conversation), which then parses
// none of the blocks the streaming view already did. Elements are plain values, so one tree can be
// rendered by several views. Bounded, the oldest entries going first (a 400 KB answer has about
// 1,300 blocks).
const PARSED_LIMIT = 4096;
const parsed = new Map<string, ReactElement>();

function parseBlock(text: string): ReactElement {
  const known = parsed.get(text);
  if (known) return known;
  const code = codeUnit(text);
  const guarded = code ? { text, plain: false } : guardBlock(text);
  // Markdown is a plain function of its props (no hooks), so its tree can be kept.
  const tree = code ? (
    <CodeBlock language={code.language} code={code.code} />
  ) : guarded.plain ? (
    <p className="mb-3 whitespace-pre-wrap last:mb-0">{withBreaks(text)}</p>
  ) : (
    (Markdown({ children: guarded.text, remarkPlugins, rehypePlugins, components, urlTransform: defaultUrlTransform }) as ReactElement)
  );
  parsed.set(text, tree);
  if (parsed.size > PARSED_LIMIT) parsed.delete(parsed.keys().next().value as string);
  return tree;
}

/** Text shown as it is, with the break opportunities of its long runs (textLayout.ts). */
function withBreaks(text: string): ReactNode {
  const parts = breakRuns(text);
  if (!parts) return text;
  return parts.map((part, i) => (part.type === 'text' ? part.value : <wbr key={i} />));
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return parseBlock(text);
});

/** The latest value, taken over at most once per animation frame. */
function useFrameValue<T>(value: T, throttle: boolean): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const frame = useRef(0);
  latest.current = value;
  useEffect(() => {
    if (!throttle) return;
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setShown(latest.current);
    });
  }, [value, throttle]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  return throttle ? shown : value;
}

/** The blocks of a text that only grows, scanned on each change only from its last line. */
function useGrowingBlocks(text: string): string[] {
  const cutter = useRef<BlockCutter | null>(null);
  return useMemo(() => (cutter.current ??= new BlockCutter()).update(text), [text]);
}

// What a frame parses at most of new blocks (blocks parsed before are not parsed again): FRAME_CHARS of
// text, and beyond its first FRAME_SURE_CHARS no more blocks once FRAME_PARSE_MS have gone on
// parsing in it (the parser's time per character differs more than tenfold between shapes of
// text). The blocks past it are rendered in the next frames. At least one block is added each
// frame. A block is at most UNIT_LIMITS.chars (code UNIT_LIMITS.codeChars) long.
export const FRAME_CHARS = UNIT_LIMITS.chars;
const FRAME_SURE_CHARS = 2 * 1024;
// What a frame adds at most of blocks new to the view, parsed before or not (the parse cache
// holds the blocks of every view: a reply repeating itself, or an answer shown again, would
// otherwise be drawn whole in one frame; 100 blocks of a 5 MB word took 4.3 s to lay out).
export const FRAME_SHOWN_CHARS = 2 * FRAME_CHARS;
const FRAME_PARSE_MS = 24;
// The last block of a streaming answer grows on every frame, and each frame would parse all of it
// again; one whose last parse took long is parsed again only after this many times that long, the
// frames in between showing its last parse (so at most a fraction of the main thread goes on it).
const TAIL_WAIT = 3;

export interface Progress {
  blocks: readonly string[]; // what the view shows
  tailCost: number; // how long the last parse of the text's last block took, ms
  tailParsed: number; // and when it ended
}

export const NOTHING_SHOWN: Progress = { blocks: [], tailCost: 0, tailParsed: 0 };

/**
 * What to show of `blocks` this frame, after `before`: the blocks shown before unchanged cost
 * nothing, blocks parsed before no parse; after them new blocks as far as this frame's parse
 * affords, parsed here so that their cost is known, and in all no more than FRAME_SHOWN_CHARS of
 * blocks new to the view. While `streaming`, a last block that only grew
 * since it was shown may be shown as it was (see TAIL_WAIT).
 */
export function progress(
  blocks: readonly string[],
  before: Progress,
  streaming: boolean,
  clock: () => number = () => performance.now(),
): Progress {
  const started = clock();
  let { tailCost, tailParsed } = before;
  let budget = FRAME_CHARS;
  let shown = FRAME_SHOWN_CHARS;
  let added = 0;
  let end = 0;
  for (; end < blocks.length; end++) {
    const block = blocks[end];
    if (before.blocks[end] === block) continue;
    // A block new to the view costs its elements and their layout, parsed before or not.
    if (added > 0 && block.length > shown) break;
    shown -= block.length;
    if (parsed.has(block)) {
      added++;
      continue;
    }
    const last = end === blocks.length - 1;
    const grown = last && end === before.blocks.length - 1 && block.startsWith(before.blocks[end]);
    if (streaming && grown && started - tailParsed < TAIL_WAIT * tailCost)
      return { blocks: [...blocks.slice(0, end), before.blocks[end]], tailCost, tailParsed };
    const late = FRAME_CHARS - budget >= FRAME_SURE_CHARS && clock() - started >= FRAME_PARSE_MS;
    if (added > 0 && (block.length > budget || late)) break;
    budget -= block.length;
    added++;
    const parseStart = clock();
    parseBlock(block);
    if (last) {
      tailParsed = clock();
      tailCost = tailParsed - parseStart;
    }
  }
  return { blocks: end >= blocks.length ? blocks : blocks.slice(0, end), tailCost, tailParsed };
}

/**
 * The blocks to show, as many as the frames so far could parse; grows each frame until all are
 * shown. Only a new list of blocks (a frame's text) or a new frame takes more, not a render in
 * between: a streaming answer renders on every chunk, several times a frame.
 */
function useProgressive(blocks: readonly string[], streaming: boolean): readonly string[] {
  const [frame, setFrame] = useState(0);
  const before = useRef(NOTHING_SHOWN);
  const now = useMemo(
    () => progress(blocks, before.current, streaming),
    // A new frame (its count unread) takes the next blocks.
    [blocks, frame, streaming],
  );
  useEffect(() => {
    before.current = now;
    if (now.blocks === blocks) return;
    const next = requestAnimationFrame(() => setFrame((n) => n + 1));
    return () => cancelAnimationFrame(next);
  }, [now, blocks]);
  return now.blocks;
}

// Blocks are handed to React in groups of this many: a group whose blocks are all unchanged keeps
// its array, so React skips it whole, and a frame walks the groups and one group's blocks instead
// of every block of a long answer. The groups add no element to the document.
const GROUP = 32;

const BlockGroup = memo(function BlockGroup({ blocks }: { blocks: readonly string[] }) {
  return blocks.map((block, i) => <MarkdownBlock key={i} text={block} />);
});

/** The blocks cut into groups, each group's earlier array kept while its blocks are the same. */
function useBlockGroups(blocks: readonly string[]): (readonly string[])[] {
  const last = useRef<(readonly string[])[]>([]);
  return useMemo(() => {
    const groups: (readonly string[])[] = [];
    for (let start = 0; start < blocks.length; start += GROUP) {
      const group = blocks.slice(start, start + GROUP);
      const before = last.current[groups.length];
      const same = before?.length === group.length && before.every((block, i) => block === group[i]);
      groups.push(same ? before : group);
    }
    last.current = groups;
    return groups;
  }, [blocks]);
}

function BlockMarkdown({ content, streaming }: { content: string; streaming: boolean }) {
  const shown = useFrameValue(content, streaming);
  const groups = useBlockGroups(useProgressive(useGrowingBlocks(shown), streaming));
  // The same elements between frames, so a chunk that arrives between two frames costs React no
  // walk over the blocks at all.
  return useMemo(() => groups.map((group, i) => <BlockGroup key={i} blocks={group} />), [groups]);
}

export const MarkdownView = memo(function MarkdownView({
  content,
  streaming = false,
}: {
  content: string;
  streaming?: boolean;
}) {
  if (!content) return null;
  return (
    <div className="selectable-text text-sm leading-relaxed break-words text-text-primary">
      {streaming || blocksStandAlone(content) || !parsedWhole(content) ? (
        <BlockMarkdown content={content} streaming={streaming} />
      ) : (
        <WholeMarkdown text={content} />
      )}
    </div>
  );
});
