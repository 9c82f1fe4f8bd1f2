import { useEffect, useRef, useState } from 'react';
import { AlertCircle, AlertTriangle, Check, Loader2, Send, Square, X } from 'lucide-react';
import { MarkdownView } from '../../markdown/MarkdownView';
import { TypingIndicator } from '../../markdown/TypingIndicator';
import { ConsentPreview } from '../../overlay/ConsentPreview';
import { consentTitle } from '../../overlay/conversation';
import { turnToolSteps, useChatStore } from '../../stores/chatStore';
import { providerCatalogue, useCustomProvidersStore, useJoinedCatalogue, useKeyMissing, useProviderModels } from '../../stores/providers';
import { useSettingsStore } from '../../stores/settingsStore';
import { useResolvedTheme } from '../../stores/theme';
import type { UiMessage } from '../../types';
import { EditableTitle } from './EditableTitle';
import { useHandoverChoice } from './handoverChoice';
import { takeAskedFocus, useMessageFocus } from './messageFocus';
import { ModelPicker } from './ModelPicker';

export function ChatView() {
  const messages = useChatStore((s) => s.messages);
  const isStreaming = useChatStore((s) => s.isStreaming);
  const streamingContent = useChatStore((s) => s.streamingContent);
  const error = useChatStore((s) => s.error);
  const toolSteps = useChatStore(turnToolSteps);
  const tokenUsage = useChatStore((s) => s.tokenUsage);
  const consentRequest = useChatStore((s) => s.consentRequest);
  const title = useChatStore((s) => s.conversationTitle);
  const defaultProvider = useSettingsStore((s) => s.settings.default_provider);
  const defaultModel = useSettingsStore((s) => s.settings.default_model);
  const resolved = useResolvedTheme();

  const [input, setInput] = useState('');
  const [providerId, setProviderId] = useState(defaultProvider);
  const [model, setModel] = useState(defaultModel);
  const scroller = useRef<HTMLDivElement>(null);
  const textarea = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    void useCustomProvidersStore.getState().load();
  }, []);
  const focusAsked = useMessageFocus((s) => s.asked);
  useEffect(() => takeAskedFocus(textarea.current), [focusAsked]);
  useEffect(() => {
    setProviderId(defaultProvider);
    setModel(defaultModel);
  }, [defaultProvider, defaultModel]);
  // A hand-over while the page is shown: its provider and model, whatever was chosen here.
  // (A page made after it starts from the saved defaults, which the hand-over has set.)
  const handovers = useHandoverChoice((s) => s.count);
  const handoversSeen = useRef(handovers);
  useEffect(() => {
    if (handovers === handoversSeen.current) return;
    handoversSeen.current = handovers;
    const { provider, model: handedModel } = useHandoverChoice.getState();
    setProviderId(provider);
    setModel(handedModel);
  }, [handovers]);

  const joined = useJoinedCatalogue();
  const offered = useProviderModels(joined);
  const chosen = offered.find((e) => e.id === providerId) ?? providerCatalogue.find((e) => e.id === providerId);
  const { keyMissing, providerName } = useKeyMissing(providerId, joined);
  const missing = keyMissing === true;

  // The newest row in view: a message, the answer under way, and an error that ends a prompt
  // (which may come without any other change, as when no connection could be made).
  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages, streamingContent, error]);

  // A long answer is rendered over several frames (MarkdownView), so the view stays at the bottom
  // while its content grows after that, unless the user has scrolled away from the bottom.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let follow = true;
    const onScroll = () => {
      follow = el.scrollHeight - el.scrollTop - el.clientHeight < 2;
    };
    const observer = new MutationObserver(() => {
      if (follow) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el, { childList: true, subtree: true });
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      observer.disconnect();
      el.removeEventListener('scroll', onScroll);
    };
  }, []);

  const send = () => {
    const text = input.trim();
    if (!text || useChatStore.getState().isStreaming) return;
    const prompt = useSettingsStore.getState().settings.system_prompt;
    void useChatStore.getState().send(text, providerId, model, prompt ? prompt : undefined);
    setInput('');
  };

  // The box goes with its buttons, and the focus of the one pressed with it: the message box
  // takes it back, so what the user types next lands there.
  const answerConsent = (approved: boolean) => {
    useChatStore.getState().respondConsent(approved);
    textarea.current?.focus();
  };

  const last = messages[messages.length - 1];
  const showFinishedSteps = !isStreaming && toolSteps.length > 0 && last?.role === 'assistant';
  const anyRunning = toolSteps.some((t) => t.status === 'running');
  const total = tokenUsage ? tokenUsage.input + tokenUsage.output : 0;
  const logo = resolved === 'light' ? '/pv_black_scaled.png' : '/pv_white_scaled.png';
  const answerName = chosen?.name ?? 'AI';

  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center justify-between gap-4 border-b border-border px-6 pt-8 pb-3">
        <div className="flex min-w-0 flex-1 items-center gap-3">
          {title ? (
            <EditableTitle title={title} onSave={(t) => useChatStore.getState().renameConversation(t)} />
          ) : (
            <>
              <h1 className="text-sm font-semibold text-text-primary">Chat</h1>
              <span className="h-4 w-px bg-border" />
              <span className="truncate text-xs text-text-muted">
                {chosen?.name ?? ''} — {model}
              </span>
            </>
          )}
        </div>
        <button
          type="button"
          onClick={() => useChatStore.getState().clear()}
          className="shrink-0 rounded-lg border border-border px-3 py-1.5 text-xs text-text-muted transition-colors hover:bg-surface-hover hover:text-text-secondary"
        >
          + New Chat
        </button>
      </header>

      <div ref={scroller} data-testid="chat-messages" className="flex-1 overflow-y-auto p-6">
        {messages.length === 0 && !isStreaming ? (
          <div className="flex h-full flex-col items-center justify-center text-center">
            <img src={logo} alt="PimVorra" draggable={false} className="mb-4 h-16 w-16 rounded-2xl" />
            {missing ? (
              <>
                <p className="text-sm font-medium text-text-secondary">No API key for {providerName}</p>
                <p className="mt-1 text-xs text-text-muted">
                  Add an API key in <span className="font-medium text-text-secondary">Settings</span> or select a different model below
                </p>
              </>
            ) : (
              <>
                <p className="text-sm font-medium text-text-secondary">What can I help you with?</p>
                <p className="mt-1 text-xs text-text-muted">
                  Type a message below or press{' '}
                  <kbd className="rounded border border-border bg-surface px-1.5 py-0.5 font-sans text-[10px]">Enter</kbd> to send
                </p>
              </>
            )}
          </div>
        ) : (
          <div className="space-y-6">
            {[
              ...messages.map((m, i) => (
                <div key={rowKey(messages, i)}>
                  {i === messages.length - 1 && showFinishedSteps && <ToolSteps steps={toolSteps} live={false} />}
                  {m.role === 'user' ? (
                    <div className="flex justify-end">
                      <div className="selectable-text max-w-[70%] rounded-2xl rounded-br-md bg-accent-muted px-4 py-3 text-sm leading-relaxed break-words text-text-primary">
                        {m.content}
                      </div>
                    </div>
                  ) : (
                    <Answer name={answerName} content={m.content} />
                  )}
                </div>
              )),
              consentRequest && (
                <div
                  key="consent"
                  className="max-w-[85%] rounded-xl border border-warning/20 bg-warning/5 px-4 py-3"
                  data-view="consent"
                >
                  <div className="flex items-center gap-2 text-xs font-medium text-warning">
                    <AlertCircle className="h-3.5 w-3.5" />
                    {consentTitle(consentRequest.toolName, consentRequest.target)}
                  </div>
                  <p className="mt-1.5 text-xs leading-relaxed break-words text-text-secondary"><ConsentPreview text={consentRequest.preview} /></p>
                  <div className="mt-3 flex gap-2">
                    <button
                      type="button"
                      onClick={() => answerConsent(true)}
                      className="rounded-lg bg-success px-3 py-1 text-[11px] font-medium text-black hover:opacity-90"
                    >
                      Allow
                    </button>
                    <button
                      type="button"
                      onClick={() => answerConsent(false)}
                      className="rounded-lg border border-border px-3 py-1 text-[11px] text-text-secondary hover:bg-surface-hover"
                    >
                      Deny
                    </button>
                  </div>
                </div>
              ),
              isStreaming && toolSteps.length > 0 && <ToolSteps key="steps" steps={toolSteps} live />,
              // The answer under way, in the row (and with the key) its message takes on
              // "chat:done", so the streamed answer's DOM is kept as it is when it ends.
              isStreaming && streamingContent !== '' && (
                <div key={last?.role === 'user' ? answerKey(last) : 'under-way'}>
                  {/* the finished tool steps' place in a message row, so the answer keeps its own */}
                  {null}
                  <Answer name={answerName} content={streamingContent} streaming />
                </div>
              ),
            ]}
            {isStreaming && streamingContent === '' && !anyRunning && <TypingIndicator />}
            {error && (
              <div role="alert" className="selectable-text rounded-xl border border-error/20 bg-error/5 px-4 py-3 text-sm break-words whitespace-pre-wrap text-error">
                {error}
              </div>
            )}
          </div>
        )}
      </div>

      <footer className="border-t border-border px-6 py-4">
        {tokenUsage && total > 0 && !isStreaming && (
          <div
            className="mb-2 text-right text-[10px] text-text-secondary tabular-nums"
            title={`${tokenUsage.input.toLocaleString()} input / ${tokenUsage.output.toLocaleString()} output`}
          >
            {total.toLocaleString()} tokens
          </div>
        )}
        {missing && (
          <div className="mb-3 flex items-center gap-2 rounded-xl border border-yellow-500/20 bg-yellow-500/5 px-4 py-2.5 text-xs text-yellow-500/90">
            <AlertTriangle className="h-4 w-4 shrink-0" />
            <span>
              No API key for <span className="font-medium">{providerName}</span> — add one in Settings or select a different model
            </span>
          </div>
        )}
        <div className="flex items-end gap-3 rounded-2xl border border-border bg-surface-hover/50 px-4 py-3 transition-all focus-within:border-border-focus focus-within:shadow-[0_0_0_3px] focus-within:shadow-accent/5">
          <textarea
            ref={textarea}
            rows={1}
            value={input}
            disabled={missing}
            aria-label="Message"
            placeholder={missing ? `No API key for ${providerName}...` : 'Type a message...'}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                send();
              }
            }}
            className="max-h-[150px] min-h-6 flex-1 resize-none bg-transparent text-sm text-text-primary outline-none placeholder:text-text-muted disabled:opacity-50"
          />
          <ModelPicker
            entries={offered}
            chosen={chosen}
            providerId={providerId}
            model={model}
            onChoose={(p, m) => {
              setProviderId(p);
              setModel(m);
            }}
          />
          {isStreaming ? (
            <button
              type="button"
              title="Stop generating"
              aria-label="Stop generating"
              onClick={() => useChatStore.getState().cancel()}
              className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-accent-muted text-accent"
            >
              <Square className="h-3.5 w-3.5" fill="currentColor" />
            </button>
          ) : (
            <button
              type="button"
              aria-label="Send"
              disabled={input.trim() === '' || missing}
              onClick={send}
              className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-accent text-on-accent shadow-sm transition-all hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-30 disabled:shadow-none"
            >
              <Send className="h-4 w-4" />
            </button>
          )}
        </div>
      </footer>
    </div>
  );
}

// An answer is keyed by the question it follows: the message the answer under way becomes on
// "chat:done" gets a new id, and one key for both keeps its elements and DOM across the end.
const answerKey = (question: UiMessage) => `${question.id}:answer`;

function rowKey(messages: UiMessage[], i: number): string {
  const before = messages[i - 1];
  return messages[i].role === 'assistant' && before?.role === 'user' ? answerKey(before) : messages[i].id;
}

function Answer({ name, content, streaming = false }: { name: string; content: string; streaming?: boolean }) {
  return (
    <div className="max-w-[85%]">
      <div className="mb-1.5 flex items-center gap-1.5 text-[10px] font-medium tracking-wider text-text-muted uppercase">
        <span className={streaming ? 'h-1 w-1 animate-pulse rounded-full bg-accent' : 'h-1 w-1 rounded-full bg-accent'} />
        {streaming ? 'Generating...' : name}
      </div>
      <MarkdownView content={content} streaming={streaming} />
    </div>
  );
}

function ToolSteps({ steps, live }: { steps: { toolName: string; status: string }[]; live: boolean }) {
  return (
    <div className="mb-3 space-y-1">
      {steps.map((s, i) => {
        const icon =
          s.status === 'done' ? (
            <Check className="h-3 w-3 text-green-500" />
          ) : (live ? s.status !== 'running' : s.status === 'error') ? (
            <X className="h-3 w-3 text-red-500" />
          ) : (
            <Loader2 className="h-3 w-3 animate-spin text-text-muted" />
          );
        return (
          <div key={i} className="flex items-center gap-2 text-xs text-text-muted">
            {icon}
            {s.toolName.replaceAll('_', ' ')}
            {live && s.status === 'running' ? '...' : ''}
          </div>
        );
      })}
    </div>
  );
}
