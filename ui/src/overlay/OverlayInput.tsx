// OverlayInput: the overlay's prompt line — a growing text field with an animated placeholder,
// the provider/model pill with its drop-down list, "Stop" while an answer streams and the strip
// that says an API key is missing.
import { ChevronDown, Square, TriangleAlert } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useCustomProvidersStore, useJoinedCatalogue, useProviderModels } from '../stores/providers';

export const PLACEHOLDER_TEXT = 'Ask anything...';
export const TYPE_STEP_MS = 80;
export const ERASE_STEP_MS = 40;
export const HOLD_MS = 1500;
export const PAUSE_MS = 500;
const FOCUS_DELAY_MS = 50;

export interface OverlayInputProps {
  onSubmit(text: string): void;
  disabled: boolean;
  isStreaming: boolean;
  onStop(): void;
  provider: string;
  model: string;
  onProviderChange(provider: string): void;
  onModelChange(model: string): void;
  keyMissing: boolean;
  keyMissingProvider: string;
  /** A consent box is up below: the placeholder stands whole instead of typing itself. */
  consentUp?: boolean;
  /** Each new value puts the keyboard focus in the field (the button that had it went away). */
  focusRequest?: number;
}

/** "gpt-4o-mini" → "gpt-4o", "claude-opus-4-1-20250618" → "claude-opus", "o3" → "o3". */
export function shortModelName(model: string): string {
  return model.split('-').slice(0, 2).join('-');
}

function useTypedPlaceholder(still: boolean): string {
  const [shown, setShown] = useState(still ? PLACEHOLDER_TEXT : '');
  useEffect(() => {
    if (still) {
      setShown(PLACEHOLDER_TEXT);
      return;
    }
    let count = 0;
    let typing = true;
    let timer: ReturnType<typeof setTimeout>;
    setShown('');
    const step = () => {
      count += typing ? 1 : -1;
      setShown(PLACEHOLDER_TEXT.slice(0, count));
      let delay: number;
      if (typing && count === PLACEHOLDER_TEXT.length) {
        typing = false;
        delay = HOLD_MS;
      } else if (!typing && count === 0) {
        typing = true;
        delay = PAUSE_MS;
      } else delay = typing ? TYPE_STEP_MS : ERASE_STEP_MS;
      timer = setTimeout(step, delay);
    };
    timer = setTimeout(step, PAUSE_MS);
    return () => clearTimeout(timer);
  }, [still]);
  return shown;
}

export function OverlayInput(props: OverlayInputProps) {
  const { disabled, isStreaming, provider, model, keyMissing } = props;
  const [promptText, setPromptText] = useState('');
  const [listOpen, setListOpen] = useState(false);
  const [fieldFocused, setFieldFocused] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const self = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const loadCustom = useCustomProvidersStore((s) => s.load);
  const entries = useProviderModels(useJoinedCatalogue());
  // While a consent box asks the user, a placeholder typing itself out read as a cut-off
  // question above it ("A", "Ask a").
  const animated = useTypedPlaceholder(fieldFocused || promptText !== '' || props.consentUp === true);
  const blocked = disabled || keyMissing;
  const missingName = props.keyMissingProvider || provider;

  useEffect(() => {
    void loadCustom();
  }, [loadCustom]);

  // The field takes the focus shortly after the view appears and after every window focus.
  useEffect(() => {
    let timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    const onFocus = () => {
      clearTimeout(timer);
      timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, []);

  // After the commit that asked, when the field is enabled again.
  useEffect(() => {
    if (props.focusRequest) field.current?.focus();
  }, [props.focusRequest]);

  // WebKit drops the focus of a field while it is disabled; when an answer ends, the field takes
  // it back unless something else in the window holds it, so the next question can be typed.
  const wasBlocked = useRef(blocked);
  useEffect(() => {
    if (wasBlocked.current && !blocked && document.activeElement === document.body) field.current?.focus();
    wasBlocked.current = blocked;
  }, [blocked]);

  // A press outside the view closes the model list.
  useEffect(() => {
    if (!listOpen) return;
    const onPress = (e: MouseEvent) => {
      if (self.current && !self.current.contains(e.target as Node)) setListOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [listOpen]);

  useLayoutEffect(() => {
    if (!listOpen || !list.current) return;
    const active = list.current.querySelector<HTMLElement>('[aria-current="true"]');
    if (active) list.current.scrollTop = active.offsetTop - list.current.clientHeight / 2 + active.offsetHeight / 2;
  }, [listOpen]);

  const fit = () => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  };
  useLayoutEffect(fit, [promptText]);

  const submit = () => {
    const text = promptText.trim();
    if (!text || blocked) return;
    props.onSubmit(text);
    setPromptText('');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  const entry = entries.find((e) => e.id === provider);
  const providerWord = entry ? entry.name.split(' ')[0] : provider;
  const placeholder = keyMissing ? `No API key for ${missingName}` : animated;

  return (
    <div ref={self}>
      <div className="flex items-start gap-3 px-5 py-3.5">
        <span className="pointer-events-none absolute top-3 bottom-3 left-0 w-0.5 rounded-full ov-accent-line" />
        <textarea
          ref={field}
          rows={1}
          value={promptText}
          disabled={blocked}
          placeholder={placeholder}
          aria-label="Prompt"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => setPromptText(e.target.value)}
          onKeyDown={onKeyDown}
          onFocus={() => setFieldFocused(true)}
          onBlur={() => setFieldFocused(false)}
          className="ml-1 min-w-0 flex-1 resize-none overflow-hidden bg-transparent py-0.5 text-[15px] leading-[22px] font-light outline-none ov-text ov-caret placeholder:text-[var(--ov-text-muted)] disabled:opacity-50"
        />
        <button
          type="button"
          title="Select model"
          onClick={() => setListOpen((o) => !o)}
          className="mt-px flex shrink-0 cursor-pointer items-center gap-1 rounded-md border px-2 py-1 text-[11px] leading-none ov-pill ov-text transition-colors hover:ov-text-strong"
        >
          <span className="max-w-[100px] truncate font-medium">{providerWord}</span>
          <span className="ov-text-faint">·</span>
          <span className="max-w-[80px] truncate ov-text-muted">{shortModelName(model)}</span>
          <ChevronDown size={11} className={`ov-text-muted transition-transform ${listOpen ? 'rotate-180' : ''}`} />
        </button>
        {isStreaming && (
          <button
            type="button"
            onClick={props.onStop}
            className="mt-px flex shrink-0 cursor-pointer items-center gap-1.5 rounded-md border px-2 py-1 text-[11px] leading-none ov-pill ov-text hover:ov-text-strong"
          >
            <Square size={8} fill="currentColor" />
            Stop
          </button>
        )}
      </div>
      {keyMissing && (
        <div
          className="flex items-center gap-2 border-t ov-border px-5 py-2 text-[11px]"
          style={{ color: 'rgb(234 179 8 / 0.9)', background: 'rgb(234 179 8 / 0.05)' }}
          data-view="key-missing"
        >
          <TriangleAlert size={12} style={{ color: 'rgb(234, 179, 8)' }} />
          <span>
            Add an API key for <span className="font-medium">{missingName}</span> in Settings, or select another model
          </span>
        </div>
      )}
      {listOpen && (
        <div ref={list} className="relative max-h-[400px] overflow-y-auto border-t ov-border px-3 py-2" data-view="model-list">
          {entries.map((e) => (
            <div key={e.id} className="mb-1.5">
              <div className="px-2 pt-1.5 pb-1 text-[10px] font-semibold tracking-wider uppercase ov-text-faint">{e.name}</div>
              {e.models.length === 0 ? (
                <div className="px-2 py-1 text-[12px] italic ov-text-faint">Configure in Settings</div>
              ) : (
                e.models.map((m) => {
                  const active = e.id === provider && m === model;
                  return (
                    <button
                      key={m}
                      type="button"
                      aria-current={active ? 'true' : undefined}
                      onClick={() => {
                        props.onProviderChange(e.id);
                        props.onModelChange(m);
                        setListOpen(false);
                      }}
                      className={`block w-full cursor-pointer rounded-md px-2 py-1 text-left text-[12px] ${active ? 'ov-bg-active ov-text-strong' : 'ov-text-muted ov-bg-hover'}`}
                    >
                      {m}
                    </button>
                  );
                })
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
