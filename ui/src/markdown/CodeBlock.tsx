// CodeBlock: a framed, highlighted code block with its language label and a "Copy" button.
// The highlighter's full grammar set arrives as one lazily loaded chunk.
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { PrismAsync as SyntaxHighlighter } from 'react-syntax-highlighter';
import { oneLight, vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism';
import { writeClipboardText } from './clipboard';
import { useDarkClass } from './useDarkClass';

type Scheme = Record<string, CSSProperties>;

// The code element keeps what the colour scheme gives it (its fonts, size, line height and tab
// width), as the highlighter would without props of ours; only its white-space: pre goes, so long
// lines wrap.
function codeTagProps(scheme: Scheme, language: string) {
  return {
    className: `language-${language}`,
    style: {
      ...scheme['code[class*="language-"]'],
      ...scheme[`code[class*="language-${language}"]`],
      whiteSpace: 'pre-wrap',
      wordBreak: 'break-word',
    } satisfies CSSProperties,
  };
}

export const CodeBlock = memo(function CodeBlock({ language, code }: { language?: string; code: string }) {
  const dark = useDarkClass();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = language || 'text';
  const scheme: Scheme = dark ? vscDarkPlus : oneLight;
  const codeProps = useMemo(() => codeTagProps(scheme, label), [scheme, label]);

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
      <SyntaxHighlighter
        language={label}
        style={scheme}
        customStyle={{
          margin: 0,
          padding: '1rem',
          fontSize: '0.85rem',
          lineHeight: 1.6,
          background: dark ? '#0d0d14' : '#f8f8fa',
          borderRadius: 0,
        }}
        codeTagProps={codeProps}
        wrapLongLines
      >
        {code}
      </SyntaxHighlighter>
    </div>
  );
});
