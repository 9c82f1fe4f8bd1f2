// OverlayActionBar: the token count and "Copy", "Expand", "Clear" under the conversation.
import { Check, Copy, SquareArrowOutUpRight, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { writeClipboardText } from '../markdown/clipboard';
import type { TokenUsage } from '../stores/chatStore';
import { handOver } from './handover';

const number = (n: number) => n.toLocaleString();

export function OverlayActionBar({
  content,
  tokenUsage,
  onClear,
}: {
  content: string;
  tokenUsage: TokenUsage | null;
  onClear(): void;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  if (!content) return null;

  const copy = () =>
    writeClipboardText(content).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      },
      () => {},
    );
  const total = tokenUsage ? tokenUsage.input + tokenUsage.output : 0;
  const button =
    'flex cursor-pointer items-center gap-1 rounded-md px-2 py-1 text-[11px] ov-text-muted ov-bg-hover hover:ov-text-strong transition-colors';

  return (
    <div className="flex items-center justify-between border-t ov-border px-5 py-2" data-view="action-bar">
      {tokenUsage && total > 0 ? (
        <span
          className="text-[11px] ov-text-faint tabular-nums"
          title={`${number(tokenUsage.input)} input / ${number(tokenUsage.output)} output`}
          data-view="tokens"
        >
          {number(total)} tokens
        </span>
      ) : (
        <span />
      )}
      <div className="flex items-center gap-1">
        <button type="button" title="Copy" onClick={copy} className={button}>
          {copied ? <Check size={12} /> : <Copy size={12} />}
          {copied ? 'Copied' : 'Copy'}
        </button>
        <button type="button" title="Expand" onClick={() => void handOver(true).catch(() => {})} className={button}>
          <SquareArrowOutUpRight size={12} />
          Expand
        </button>
        <button type="button" title="Clear" onClick={onClear} className={button}>
          <Trash2 size={12} />
          Clear
        </button>
      </div>
    </div>
  );
}
