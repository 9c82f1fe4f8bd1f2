// CodeBlock: a framed, highlighted code block with its language label and a "Copy" button.
// The highlighter's full grammar set arrives as one lazily loaded chunk; until it is there, and
// for a language it does not know, the code is shown without highlighting. The code is shown in
// pieces, and long code is highlighted over the frames after it is shown, the pieces not reached
// yet plain until then (highlight.ts).
import { memo, useEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { oneLight, vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism';
import { writeClipboardText } from './clipboard';
import {
  HighlightJob,
  highlighter,
  highlights,
  highlightSegments,
  loadHighlighter,
  PieceCutter,
  splitSegments,
  tokenStyle,
  WHOLE_CHARS,
  type Scheme,
  type Segment,
} from './highlight';
import { useDarkClass } from './useDarkClass';

// The code element keeps what the colour scheme gives it (its fonts, size, line height and tab
// width); only its white-space: pre goes, so long lines wrap.
function codeStyle(scheme: Scheme, language: string): CSSProperties {
  return {
    ...scheme['code[class*="language-"]'],
    ...scheme[`code[class*="language-${language}"]`],
    whiteSpace: 'pre-wrap',
    wordBreak: 'break-word',
  };
}

function preStyle(scheme: Scheme, dark: boolean): CSSProperties {
  return {
    ...scheme['pre[class*="language-"]'],
    margin: 0,
    padding: '1rem',
    fontSize: '0.85rem',
    lineHeight: 1.6,
    background: dark ? '#0d0d14' : '#f8f8fa',
    borderRadius: 0,
  };
}

const BLOCK: CSSProperties = { display: 'block' };

/**
 * The style of a piece of `lines` lines. In a long block the pieces away from the visible area
 * are not laid out at all (the engine skips them, keeping the size they had or the estimate),
 * so that adding a block of 48 KB lays out what is seen of it (measured: 6 ms instead of 190).
 */
function pieceStyle(long: boolean, lines: number): CSSProperties {
  if (!long) return BLOCK;
  return { display: 'block', contentVisibility: 'auto', containIntrinsicSize: `auto ${Math.max(1, lines) * 1.5}em` };
}

function countLines(text: string): number {
  let n = 0;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) n++;
  return n;
}

// One piece of the code, a block of its own: its highlighted segments, or its text until then.
const Piece = memo(function Piece({
  segments,
  text,
  long,
  scheme,
}: {
  segments: readonly Segment[] | undefined;
  text: string;
  long: boolean;
  scheme: Scheme;
}) {
  const style = useMemo(() => pieceStyle(long, long ? countLines(text) : 0), [long, text]);
  if (!segments) return <span style={style}>{text}</span>;
  return (
    <span style={style}>
      {segments.map(({ text, classes }, i) => {
        if (!classes) return text;
        const { className, style } = tokenStyle(scheme, classes);
        return (
          <span key={i} className={className} style={style}>
            {text}
          </span>
        );
      })}
    </span>
  );
});

/** The highlighter, once loaded (the block renders again when it arrives). */
function useHighlighter() {
  const [, loaded] = useReducer((n: number) => n + 1, 0);
  const h = highlighter();
  useEffect(() => (h ? undefined : loadHighlighter(loaded)), [h]);
  return h;
}

interface Shown {
  ends: readonly number[]; // of the pieces
  segments: readonly (readonly Segment[])[]; // of the first pieces, those highlighted
}

/**
 * Whether the element has come near the visible area (within a screen of it) since it was
 * shown. A long block is highlighted only from then on: far below, the work and the elements
 * (about 250,000 spans for 1 MB of JavaScript) would go on code nobody looks at. Where the
 * engine cannot tell, everything counts as near.
 */
function useSeen(element: RefObject<HTMLElement | null>, watch: boolean): boolean {
  const [seen, setSeen] = useState(typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (seen || !watch || !element.current) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setSeen(true);
    }, { rootMargin: '100% 0px' });
    observer.observe(element.current);
    return () => observer.disconnect();
  }, [seen, watch, element]);
  return seen;
}

/** What the block shows of `code`: its pieces, the first ones highlighted. */
function useHighlighted(code: string, language: string, frame: RefObject<HTMLElement | null>): Shown {
  const h = useHighlighter();
  const cutter = useRef<PieceCutter>(null);
  const ends = useMemo(() => (cutter.current ??= new PieceCutter()).ends(code), [code]);
  const highlighted = !!h && highlights(h, language);
  const seen = useSeen(frame, highlighted && code.length > WHOLE_CHARS);
  const mode = !highlighted ? 'plain' : code.length <= WHOLE_CHARS ? 'whole' : seen ? 'sliced' : 'plain';
  const whole = useMemo(
    () => (mode === 'whole' && h ? splitSegments(highlightSegments(h, code, language), ends) : []),
    [mode, h, code, language, ends],
  );
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const job = useRef<HighlightJob>(null);
  job.current ??= new HighlightJob(changed);
  useEffect(() => {
    if (mode === 'sliced') job.current!.retarget(code, language, ends);
    else job.current!.cancel();
  }, [mode, code, language, ends]);
  useEffect(() => () => job.current!.cancel(), []);
  if (mode === 'whole') return { ends, segments: whole };
  if (mode === 'sliced') return { ends, segments: job.current.view(code, language, ends) };
  return { ends, segments: [] };
}

export const CodeBlock = memo(function CodeBlock({ language, code }: { language?: string; code: string }) {
  const dark = useDarkClass();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = language || 'text';
  const scheme: Scheme = dark ? vscDarkPlus : oneLight;
  const pre = useMemo(() => preStyle(scheme, dark), [scheme, dark]);
  const inner = useMemo(() => codeStyle(scheme, label), [scheme, label]);
  const frame = useRef<HTMLDivElement>(null);
  const { ends, segments } = useHighlighted(code, label, frame);

  const copy = () => {
    writeClipboardText(code).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 2000);
      },
      () => {},
    );
  };

  return (
    <div ref={frame} className="my-3 overflow-hidden rounded-lg border border-border">
      <div className="flex items-center justify-between bg-surface px-4 py-1.5 text-xs text-text-muted">
        <span>{label}</span>
        <button type="button" onClick={copy} className="cursor-pointer transition-colors hover:text-text-primary">
          {copied ? 'Copied!' : 'Copy'}
        </button>
      </div>
      <pre style={pre}>
        <code className={`language-${label}`} style={inner}>
          {ends.map((end, k) => (
            <Piece
              key={k}
              segments={segments[k]}
              text={code.slice(k ? ends[k - 1] : 0, end)}
              long={code.length > WHOLE_CHARS}
              scheme={scheme}
            />
          ))}
        </code>
      </pre>
    </div>
  );
});
