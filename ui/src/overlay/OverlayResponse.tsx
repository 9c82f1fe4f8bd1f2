// OverlayResponse: the overlay's exchanges, newest first, with the answer under way, tool steps,
// the consent request and the error with its retry button.
import { CircleAlert, RotateCw } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef } from 'react';
import { MarkdownView } from '../markdown/MarkdownView';
import { TypingIndicator } from '../markdown/TypingIndicator';
import type { ConsentRequest, ToolStepState } from '../stores/chatStore';
import type { UiMessage } from '../types';
import { ConsentPreview } from './ConsentPreview';
import { consentTitle, pairMessages, type Exchange } from './conversation';
import { ToolStep } from './ToolStep';

export interface OverlayResponseProps {
  messages: UiMessage[];
  streamingContent: string;
  isStreaming: boolean;
  error: string | null;
  toolSteps?: ToolStepState[];
  consentRequest: ConsentRequest | null;
  onRetry(): void;
  onConsentRespond(approved: boolean): void;
}

function Question({ text, live, onRetry }: { text: string; live: boolean; onRetry?: () => void }) {
  return (
    <div className="flex items-start gap-2.5">
      <span className={`mt-[9px] h-1 w-1 shrink-0 rounded-full ${live ? 'ov-dot' : 'ov-dot-muted'}`} />
      <p
        className={`selectable-text min-w-0 flex-1 text-[15px] leading-[22px] font-medium break-words whitespace-pre-wrap ov-text-strong ${live ? '' : 'opacity-90'}`}
        data-role="question"
      >
        {text}
      </p>
      {onRetry && (
        <button
          type="button"
          title="Retry"
          aria-label="Retry"
          onClick={onRetry}
          className="mt-0.5 shrink-0 cursor-pointer rounded-md p-1 ov-text-muted ov-bg-hover hover:ov-text-strong"
        >
          <RotateCw size={13} />
        </button>
      )}
    </div>
  );
}

// The exchange under way when the last message is not a question (a retry after an answer): the
// answer alone, without a question row.
const LIVE_ONLY: Exchange = { user: { id: 'under-way', role: 'user', content: '' }, assistant: null };

export function OverlayResponse({
  messages,
  streamingContent,
  isStreaming,
  error,
  toolSteps = [],
  consentRequest,
  onRetry,
  onConsentRespond,
}: OverlayResponseProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const exchanges = useMemo(() => pairMessages(messages), [messages]);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [messages, streamingContent]);

  if (messages.length === 0 && !isStreaming && !error) return null;

  const last = messages.at(-1);
  const pendingQuestion = isStreaming && last?.role === 'user';
  const failedId = error && !isStreaming && exchanges.at(-1)?.assistant === null ? exchanges.at(-1)?.user.id : undefined;
  const anyRunning = toolSteps.some((s) => s.status === 'running');
  // Newest first. The exchange under way is the one of the question it answers, keyed by that
  // question like the finished exchange it becomes on "chat:done", so the streamed answer's
  // elements and DOM stay as they are when it ends (no new mount, style, layout or highlighting).
  const live: Exchange | null = !isStreaming ? null : pendingQuestion ? exchanges[exchanges.length - 1] : LIVE_ONLY;
  const finished = pendingQuestion ? exchanges.slice(0, -1) : exchanges;
  const shown = live ? [live, ...finished.slice().reverse()] : finished.slice().reverse();

  return (
    <div
      ref={scroller}
      className="max-h-[600px] overflow-y-auto border-t ov-border px-5 pt-4 pb-4"
      data-view="overlay-response"
    >
      <div className="flex flex-col gap-5">
        {error && (
          <div
            role="alert"
            className="selectable-text rounded-lg border border-error/30 bg-error/10 px-3 py-2 text-[14px] break-words whitespace-pre-wrap text-error"
          >
            {error}
          </div>
        )}
        {consentRequest && (
          <div className="rounded-lg border border-warning/30 bg-warning/10 px-3 py-2.5" data-view="consent">
            <div className="flex items-center gap-1.5 text-[11px] font-medium text-warning">
              <CircleAlert size={13} />
              <span>{consentTitle(consentRequest.toolName, consentRequest.target)}</span>
            </div>
            <p className="selectable-text mt-1 text-[11px] break-words whitespace-pre-wrap ov-text">
              <ConsentPreview text={consentRequest.preview} />
            </p>
            <div className="mt-2 flex gap-2">
              <button
                type="button"
                onClick={() => onConsentRespond(true)}
                className="cursor-pointer rounded-md bg-success px-3 py-1 text-[10px] font-semibold text-black hover:opacity-90"
              >
                Allow
              </button>
              <button
                type="button"
                onClick={() => onConsentRespond(false)}
                className="cursor-pointer rounded-md border ov-border px-3 py-1 text-[10px] font-medium ov-text ov-bg-hover"
              >
                Deny
              </button>
            </div>
          </div>
        )}
        {shown.map((ex, i) => {
          const underWay = ex === live;
          const answer = underWay ? streamingContent : (ex.assistant?.content ?? '');
          return (
            <div key={ex.user.id} className="flex flex-col gap-2" data-view={underWay ? 'streaming' : 'exchange'}>
              {underWay
                ? ex !== LIVE_ONLY && <Question text={ex.user.content} live />
                : ex.user.content && (
                    <Question text={ex.user.content} live={false} onRetry={ex.user.id === failedId ? onRetry : undefined} />
                  )}
              {i === 0 && !isStreaming && toolSteps.length > 0 && (
                <div className="pl-3.5 opacity-70">
                  {toolSteps.map((s, j) => (
                    <ToolStep key={j} step={s} />
                  ))}
                </div>
              )}
              {(underWay ? toolSteps.length > 0 || answer || !anyRunning : ex.assistant) && (
                <div className="pl-3.5" data-role={underWay ? undefined : 'answer'}>
                  {underWay && toolSteps.map((s, j) => <ToolStep key={j} step={s} />)}
                  {answer ? (
                    <MarkdownView content={answer} streaming={underWay} />
                  ) : (
                    underWay && !anyRunning && <TypingIndicator />
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
