// CodeBlock: a framed, highlighted code block with its language label and a "Copy" button.
// The highlighter's full grammar set arrives as one lazily loaded chunk; until it is there, and
// for a language it does not know, the code is shown without highlighting. Long code is
// highlighted over the frames after it is shown (highlight.ts), the rest plain until then.
import { memo, useEffect, useMemo, useReducer, useRef, useState, type CSSProperties } from 'react';
import { oneLight, vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism';
import { writeClipboardText } from './clipboard';
import {
  HighlightJob,
  highlighter,
  highlightLines,
  highlights,
  loadHighlighter,
  tokenStyle,
  WHOLE_CHARS,
  type Highlighted,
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

// One slice of highlighted code, in an element of its own: it is built apart and put into the
// document at once, however many tokens it holds.
const SliceView = memo(function SliceView({ segments, scheme }: { segments: readonly Segment[]; scheme: Scheme }) {
  return (
    <span>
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

const NOTHING: Highlighted = { slices: [], plain: '' };

/** What the block shows of `code`: highlighted slices, then the rest as plain text. */
function useHighlighted(code: string, language: string): Highlighted {
  const h = useHighlighter();
  const mode = !h || !highlights(h, language) ? 'plain' : code.length <= WHOLE_CHARS ? 'whole' : 'sliced';
  const whole = useMemo(
    () =>
      mode === 'whole' && h
        ? { slices: [{ end: code.length, segments: highlightLines(h, code, language).flat(), open: true }], plain: '' }
        : NOTHING,
    [mode, h, code, language],
  );
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const job = useRef<HighlightJob>(null);
  job.current ??= new HighlightJob(changed);
  useEffect(() => {
    if (mode === 'sliced') job.current!.retarget(code, language);
    else job.current!.cancel();
  }, [mode, code, language]);
  useEffect(() => () => job.current!.cancel(), []);
  if (mode === 'whole') return whole;
  if (mode === 'sliced') return job.current.view(code, language);
  return { slices: [], plain: code };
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
  const { slices, plain } = useHighlighted(code, label);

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
    <div className="my-3 overflow-hidden rounded-lg border border-border">
      <div className="flex items-center justify-between bg-surface px-4 py-1.5 text-xs text-text-muted">
        <span>{label}</span>
        <button type="button" onClick={copy} className="cursor-pointer transition-colors hover:text-text-primary">
          {copied ? 'Copied!' : 'Copy'}
        </button>
      </div>
      <pre style={pre}>
        <code className={`language-${label}`} style={inner}>
          {slices.map((slice, i) => (
            <SliceView key={i} segments={slice.segments} scheme={scheme} />
          ))}
          {plain}
        </code>
      </pre>
    </div>
  );
});
