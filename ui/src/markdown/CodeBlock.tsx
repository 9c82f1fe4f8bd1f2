// CodeBlock: a framed, highlighted code block with its language label and a "Copy" button.
// The highlighter's full grammar set arrives as one lazily loaded chunk.
import { memo, useEffect, useRef, useState } from 'react';
import { PrismAsync as SyntaxHighlighter } from 'react-syntax-highlighter';
import { oneLight, vscDarkPlus } from 'react-syntax-highlighter/dist/esm/styles/prism';
import { writeClipboardText } from './clipboard';
import { useDarkClass } from './useDarkClass';

// The colour styles set white-space: pre on the code; long lines wrap instead.
const codeTagProps = { style: { whiteSpace: 'pre-wrap', wordBreak: 'break-word' } } as const;

export const CodeBlock = memo(function CodeBlock({ language, code }: { language?: string; code: string }) {
  const dark = useDarkClass();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = language || 'text';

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
        style={dark ? vscDarkPlus : oneLight}
        customStyle={{
          margin: 0,
          padding: '1rem',
          fontSize: '0.85rem',
          lineHeight: 1.6,
          background: dark ? '#0d0d14' : '#f8f8fa',
          borderRadius: 0,
        }}
        codeTagProps={codeTagProps}
        wrapLongLines
      >
        {code}
      </SyntaxHighlighter>
    </div>
  );
});
