// OverlayApp: the root view in the overlay window. It owns the window: first sizing and the
// readiness report, the height that follows the content about the vertical centre, re-centring
// on focus, dragging and edge resizing, Escape, settings freshness, the line that says a setting
// changed here was not saved, the standing usage listener and the overlay's look.
import { CircleAlert, ExternalLink, LoaderCircle, Moon, Pin, Sparkles, Sun, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { commands, currentWindow, invoke, listen } from '../bridge';
import { useShallow } from 'zustand/react/shallow';
import {
  addStandingUsage,
  followStoredConversation,
  markDeletedConversations,
  turnToolSteps,
  useChatStore,
  type ChatState,
} from '../stores/chatStore';
import { followHotkeyStatus, useHotkeyStatusStore, useNoHotkeyNotice } from '../stores/hotkeyStatus';
import { useJoinedCatalogue, useKeyMissing, useCustomProvidersStore } from '../stores/providers';
import { useSettingsStore } from '../stores/settingsStore';
import type { AppSettings, Look } from '../types';
import { lastAnswer } from './conversation';
import { handOver } from './handover';
import { OverlayActionBar } from './OverlayActionBar';
import { OverlayInput } from './OverlayInput';
import type { OverlayResponse as ResponseView, OverlayResponseProps } from './OverlayResponse';

export const OVERLAY_MIN_HEIGHT = 72;
export const OVERLAY_HEIGHT_CAP = 720;
export const OVERLAY_HEIGHT_PAD = 4;
export const OVERLAY_MIN_WIDTH = 500;
export const OVERLAY_MAX_WIDTH = 900;
export const GRIP_WIDTH = 6;
const MIN_HEIGHT_CHANGE = 3;
const DEFAULT_WIDTH = 720;

export function overlayLook(theme: string): Look {
  return theme === 'light' ? 'light' : theme === 'transparent' ? 'transparent' : 'dark';
}
export function nextOverlayTheme(theme: string): Look {
  return theme === 'dark' ? 'light' : theme === 'light' ? 'transparent' : 'dark';
}
// WebKitGTK zooms every page by the desktop's font resolution (Xft.dpi / 96, 1.0417 at MATE's
// 100), over whatever zoom level the page has, so a page pixel is not a window pixel there. The
// overlay is then its own layout drawn larger: its limits hold in page pixels, and the window is
// as tall as the page is drawn.
// While the window takes a new size its outer size is the new one and the viewport still the old
// one (at the first show's width, during an edge resize), so one side's ratio alone would read a
// zoom of 800/720 for a moment and grow the window by that. The zoom is read where the width's
// ratio and the height's agree, and the last such reading stands in between.
let settledZoom: number | undefined;
function ratio(outer: number, inner: number | undefined): number {
  const value = outer / (inner ?? 0);
  return Number.isFinite(value) && value > 0 ? value : 0;
}
/** Window pixels per page pixel: the window's size against the viewport's, as the engine has them. */
export function pageZoom(): number {
  const across = ratio(window.outerWidth, window.visualViewport?.width ?? window.innerWidth);
  const down = ratio(window.outerHeight, window.visualViewport?.height ?? window.innerHeight);
  if (across > 0 && Math.abs(across - down) <= 0.01 * across) settledZoom = across;
  return settledZoom ?? (across > 0 ? across : 1);
}
/** The window height (logical pixels) for a root `rootHeight` page pixels tall. */
export function wantedHeight(rootHeight: number, zoom = 1): number {
  const height = Math.min(Math.max(Math.ceil(rootHeight) + OVERLAY_HEIGHT_PAD, OVERLAY_MIN_HEIGHT), OVERLAY_HEIGHT_CAP);
  // To the hundredth first: a zoom read as 1.04166667 adds no pixel to a height it makes whole.
  return Math.ceil(Math.round(height * zoom * 100) / 100);
}
function windowHeightFor(el: HTMLElement): number {
  return wantedHeight(el.getBoundingClientRect().height, pageZoom());
}
// The overlay is never narrower or wider than its grips can make it, whatever width is stored
// (a settings file written by hand may hold 1 or 100).
export function clampedOverlayWidth(width: number): number {
  return Math.round(Math.min(Math.max(width, OVERLAY_MIN_WIDTH), OVERLAY_MAX_WIDTH));
}
export function edgeResizeWidth(edge: 'left' | 'right', startWidth: number, dx: number): number {
  return clampedOverlayWidth(edge === 'right' ? startWidth + dx : startWidth - dx);
}

const OVERLAY_CLASSES = ['overlay-dark', 'overlay-light', 'overlay-transparent', 'light', 'dark', 'glass'];

// The look is set in the commit that draws the frame (a layout effect), so no moment shows the
// frame without it, and the window has its colour before the first show asks for it.
function useOverlayTheme(theme: string) {
  useLayoutEffect(() => {
    const look = overlayLook(theme);
    const root = document.documentElement.classList;
    root.remove(...OVERLAY_CLASSES);
    root.add(`overlay-${look}`);
    if (look === 'transparent') root.add('dark', 'glass');
    else root.add(look);
    commands.setOverlayEffect(look).catch(() => {});
  }, [theme]);
  useEffect(() => () => document.documentElement.classList.remove(...OVERLAY_CLASSES), []);
}

interface EdgeResize {
  edge: 'left' | 'right';
  startX: number;
  startWidth: number;
  startPosX: number;
  scale: number;
  // Released or cancelled: a move's step still under way stops before it resizes.
  done: boolean;
}

async function windowGeometry() {
  const [position, size, scale] = await Promise.all([
    currentWindow.outerPosition(),
    currentWindow.innerSize(),
    currentWindow.scaleFactor(),
  ]);
  return { position, size, scale };
}

// The answer under way changes with every chunk; only the conversation and its action bar follow
// it, so a chunk does not render the whole overlay (header, prompt field, model list) again.
const withoutAnswerUnderWay = ({ streamingContent: _, ...rest }: ChatState) => rest;

// The overlay's own setting changes. A change the store refused (a full disk) is taken back, so the
// overlay shows the settings the file holds; the line below the prompt says why.
function change(partial: Partial<AppSettings>) {
  void useSettingsStore.getState().update(partial, { takeBackRefused: true });
}

function SettingsNotSaved() {
  const saveError = useSettingsStore((s) => s.saveError);
  if (!saveError) return null;
  return (
    <div
      role="alert"
      className="flex items-start gap-2 border-t border-error/30 bg-error/10 px-5 py-2 text-[11px] text-error"
      data-view="settings-not-saved"
    >
      <CircleAlert size={12} className="mt-px shrink-0" />
      <span className="selectable-text min-w-0 flex-1 break-words">Settings not saved: {saveError}</span>
      <button
        type="button"
        title="Dismiss"
        aria-label="Dismiss"
        onClick={() => useSettingsStore.setState({ saveError: null })}
        className="shrink-0 cursor-pointer opacity-70 hover:opacity-100"
      >
        <X size={12} />
      </button>
    </div>
  );
}

// While no hotkey is registered (the window manager holds it, say), the overlay may be the only
// place the user looks: it says so, and where to choose another, from its first show on.
function NoHotkey() {
  const notice = useNoHotkeyNotice();
  if (!notice) return null;
  return (
    <div
      role="status"
      className="flex items-start gap-2 border-t border-warning/30 bg-warning/10 px-5 py-2 text-[11px] text-warning"
      data-view="no-hotkey"
    >
      <CircleAlert size={12} className="mt-px shrink-0" />
      <span className="selectable-text min-w-0 flex-1 break-words">{notice}</span>
    </div>
  );
}

// The conversation view, with the Markdown renderer and the code highlighter's client, comes in a
// chunk of its own, so the overlay's first load leaves it out; it is fetched once the overlay is
// on screen, long before an answer can need it.
let responseView: typeof ResponseView | null = null;
let responseLoad: Promise<void> | null = null;
export function loadResponseView(): Promise<void> {
  responseLoad ??= import('./OverlayResponse').then((m) => {
    responseView = m.OverlayResponse;
  });
  return responseLoad;
}

function useResponseView() {
  const [view, setView] = useState(() => responseView);
  useEffect(() => {
    if (!view) void loadResponseView().then(() => setView(() => responseView));
  }, [view]);
  return view;
}

// The text's font, when the page has to fetch it first: the window is sized to the frame as it
// is laid out with it, and the first show never shows the fallback font.
function textFont(): Promise<unknown> {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
  const font = '1em "Space Grotesk"';
  if (!fonts?.check || fonts.check(font)) return Promise.resolve();
  return fonts.load(font).catch(() => {});
}

function LiveConversation({
  answer,
  tokenUsage,
  onClear,
  ...response
}: Omit<OverlayResponseProps, 'streamingContent'> & {
  answer: string;
  tokenUsage: ChatState['tokenUsage'];
  onClear(): void;
}) {
  const streamingContent = useChatStore((s) => s.streamingContent);
  const Response = useResponseView();
  return (
    <>
      {Response && <Response {...response} streamingContent={streamingContent} />}
      <OverlayActionBar content={answer || streamingContent} tokenUsage={tokenUsage} onClear={onClear} />
    </>
  );
}

export function OverlayApp() {
  const settings = useSettingsStore((s) => s.settings);
  const loaded = useSettingsStore((s) => s.loaded);
  const statusKnown = useHotkeyStatusStore((s) => s.known);
  const { load, reload } = useSettingsStore.getState();
  const chat = useChatStore(useShallow(withoutAnswerUnderWay));
  // The frame is drawn once the settings and the hotkey's status are in (the first show already
  // says when no hotkey is active): on the first render when both came with the document.
  const frameReady = loaded && statusKnown;
  const root = useRef<HTMLDivElement>(null);
  const lastHeight = useRef(OVERLAY_MIN_HEIGHT);
  const userPlaced = useRef(false);
  const edgeResize = useRef<EdgeResize | null>(null);
  const resizeFrame = useRef(0);
  // The resize steps of the moves still under way (all of them, not only the latest).
  const resizeSteps = useRef<Promise<void>>(Promise.resolve());
  const sizingWidth = settings.overlay_width ? clampedOverlayWidth(settings.overlay_width) : DEFAULT_WIDTH;
  const sizingWidthRef = useRef(sizingWidth);
  sizingWidthRef.current = sizingWidth;

  useOverlayTheme(settings.overlay_theme);
  const loadCustom = useCustomProvidersStore((s) => s.load);
  const catalogue = useJoinedCatalogue();
  const { keyMissing, providerName } = useKeyMissing(settings.default_provider, catalogue);
  // Clear takes away the button that was pressed, and the focus with it: the prompt gets it, so
  // the next question can be typed at once.
  const [promptFocus, askPromptFocus] = useReducer((n: number) => n + 1, 0);

  // Window geometry is changed one step at a time: a measurement or a re-centring that falls due
  // while another is still waiting for the window starts from what that one left, so two of them
  // never apply the same height difference twice.
  const geometryQueue = useRef<Promise<void>>(Promise.resolve());
  const queueGeometry = useCallback((step: () => Promise<void>) => {
    const run = geometryQueue.current.then(step).catch(() => {});
    geometryQueue.current = run;
    return run;
  }, []);

  useEffect(() => {
    void followHotkeyStatus();
    void loadCustom();
    void load();
  }, [load, loadCustom]);

  // The first show, from the commit that puts the frame on the page (so the prompt field exists
  // when the window takes the focus): the window at the configured width and as tall as the frame,
  // centred, then the readiness report on which the native side shows it. The native side serves
  // them in the order sent, so none waits for an answer, and the window has its place before it
  // maps: nothing moves it while the window manager takes it on. As the geometry queue's first
  // step, the content sizing's first measurement comes after it and finds the height it set.
  const reported = useRef(false);
  useLayoutEffect(() => {
    if (!frameReady || reported.current) return;
    reported.current = true;
    void queueGeometry(async () => {
      await textFont();
      const stored = useSettingsStore.getState().settings.overlay_width;
      const el = root.current;
      if (stored !== 0 && el) {
        const width = clampedOverlayWidth(stored);
        const wanted = windowHeightFor(el);
        lastHeight.current = wanted;
        // A window that is gone keeps what it had.
        currentWindow.setSize(width, wanted).catch(() => {});
        currentWindow.center().catch(() => {});
      }
      invoke('overlay_ready').catch(() => {});
      // After the frame that follows the showing.
      setTimeout(() => void loadResponseView(), 0);
    });
  }, [frameReady, queueGeometry]);

  // Content sizing: the window is as tall as the root, growing and shrinking about its centre.
  useEffect(() => {
    if (!frameReady || !root.current) return;
    const el = root.current;
    let frame = 0;
    let queued = false;
    let live = true;
    const measure = async () => {
      if (!live || edgeResize.current) return;
      const wanted = windowHeightFor(el);
      const diff = wanted - lastHeight.current;
      if (Math.abs(diff) < MIN_HEIGHT_CHANGE) return;
      try {
        const { position, size, scale } = await windowGeometry();
        const width = Math.round(size.width / scale);
        const physicalDiff = Math.round(diff * scale);
        const top = Math.max(0, position.y - Math.round(physicalDiff / 2));
        await currentWindow.setSize(width, wanted);
        await currentWindow.setPhysicalPosition(position.x, top);
        lastHeight.current = wanted;
      } catch {
        await currentWindow.setSize(sizingWidthRef.current, wanted).catch(() => {});
        lastHeight.current = wanted;
      }
    };
    // One measurement waits in the queue at a time; it measures when its turn comes.
    const schedule = () => {
      if (queued) return;
      queued = true;
      void queueGeometry(() => {
        queued = false;
        return measure();
      });
    };
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(schedule);
    });
    observer.observe(el);
    schedule();
    return () => {
      live = false;
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [frameReady, sizingWidth, queueGeometry]);

  // Focus: re-centre unless the user placed the window since the last hotkey show; fresh settings
  // and custom providers (the main window may have changed either).
  useEffect(() => {
    const onFocus = () => {
      void reload();
      void useCustomProvidersStore.getState().reload();
      if (!root.current || userPlaced.current) return;
      void queueGeometry(async () => {
        const el = root.current;
        if (!el) return;
        const wanted = windowHeightFor(el);
        try {
          await currentWindow.setSize(sizingWidthRef.current, wanted);
          await currentWindow.center();
          lastHeight.current = wanted;
        } catch {
          // Left as it is.
        }
      });
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [reload, queueGeometry]);

  // Native events: the hotkey show, settings saved elsewhere, usage counts, deleted conversations,
  // prompts the main window stored in this conversation.
  useEffect(() => {
    const subscriptions = [
      listen('overlay:hotkey-show', () => {
        userPlaced.current = false;
      }),
      listen('settings:changed', () => {
        void reload();
        void useCustomProvidersStore.getState().reload();
      }),
      listen('chat:usage', (p) => addStandingUsage(p.conversation_id, p.input_tokens, p.output_tokens)),
      listen('conversations:deleted', (p) => markDeletedConversations(p.conversation_ids, p.all)),
      listen('conversation:stored', (p) => void followStoredConversation(p.conversation_id, p.page)),
    ];
    return () => {
      subscriptions.forEach((s) => s.then((unlisten) => unlisten()).catch(() => {}));
    };
  }, [reload]);

  // Escape clears (when set) and hides; it neither stops a prompt nor closes the model list.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (useSettingsStore.getState().settings.escape_clears_chat) useChatStore.getState().clear();
      currentWindow.hide().catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const startDrag = async () => {
    userPlaced.current = true;
    try {
      await commands.showOverlayPreview();
      await currentWindow.startDragging();
    } catch {
      // The drag did not start; the preview flag is still cleared below.
    }
    commands.endOverlayPreview().catch(() => {});
  };

  // An edge-grip press from pointer-down to its release (or its cancel, or the loss of the
  // pointer capture). The press reads the window before it starts the resize and the preview; a
  // release that comes first ends the press, and the press then starts neither.
  const gripPress = useRef<object | null>(null);
  // The preview commands of the grips, each sent after the answer to the one before, so an end is
  // never overtaken by the show it ends.
  const gripPreview = useRef<Promise<void>>(Promise.resolve());
  const sendPreview = useCallback((command: () => Promise<unknown>) => {
    gripPreview.current = gripPreview.current.then(command).then(
      () => {},
      () => {},
    );
  }, []);

  // One step of an edge resize: the window's edge to the pointer as the display server has it
  // now. A move's step gives up once the press has ended; the release's own step does not.
  const resizeToPointer = useCallback(async (r: EdgeResize, release = false) => {
    const pointer = await currentWindow.cursorPosition();
    if (r.done && !release) return;
    const width = edgeResizeWidth(r.edge, r.startWidth, pointer.x - r.startX);
    const left = r.edge === 'right' ? r.startPosX : r.startPosX + Math.round((r.startWidth - width) * r.scale);
    await currentWindow.setSize(width, lastHeight.current);
    const position = await currentWindow.outerPosition();
    await currentWindow.setPhysicalPosition(left, position.y);
  }, []);

  const gripEnd = useCallback(
    async (how: 'release' | 'cancel') => {
      // A lost capture follows every release; without a press there is nothing left to end.
      if (how === 'cancel' && !gripPress.current) return;
      gripPress.current = null;
      cancelAnimationFrame(resizeFrame.current);
      const r = edgeResize.current;
      if (r) r.done = true;
      try {
        // The pointer's last moves before the release may not have had their frame yet, or
        // their step may still wait for the pointer: the release takes the edge to where the
        // pointer is, after the steps under way, so the whole drag counts to the last pixel.
        if (r && how === 'release') {
          await resizeSteps.current;
          await resizeToPointer(r, true);
        }
        const [size, scale] = await Promise.all([currentWindow.innerSize(), currentWindow.scaleFactor()]);
        change({ overlay_width: Math.round(size.width / scale) });
      } catch {
        // Not saved.
      } finally {
        // Until here the content sizing keeps off the width.
        if (edgeResize.current === r) edgeResize.current = null;
      }
      sendPreview(commands.endOverlayPreview);
    },
    [sendPreview, resizeToPointer],
  );

  const gripDown = useCallback(
    async (edge: 'left' | 'right', e: ReactPointerEvent<HTMLDivElement>) => {
      e.preventDefault();
      e.stopPropagation();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      userPlaced.current = true;
      const press = {};
      gripPress.current = press;
      const clientX = e.clientX;
      let geometry;
      try {
        geometry = await windowGeometry();
      } catch {
        return;
      }
      if (gripPress.current !== press) return;
      const { position, size, scale } = geometry;
      // The window stands still under a press, so the pointer is where the press was in it (in
      // window pixels: the page's are drawn larger by the font resolution's zoom).
      const startX = position.x / scale + clientX * pageZoom();
      edgeResize.current = {
        edge,
        startX,
        startWidth: size.width / scale,
        startPosX: position.x,
        scale,
        done: false,
      };
      sendPreview(commands.showOverlayPreview);
    },
    [sendPreview],
  );

  // The pointer is read from the display server, not from the event: while the left edge moves,
  // the engine counts an event's screen position from where the window was before its last move
  // (the position within the window is right), and a width worked out from that swings to and fro.
  const gripMove = useCallback(() => {
    const r = edgeResize.current;
    if (!r || r.done) return;
    cancelAnimationFrame(resizeFrame.current);
    resizeFrame.current = requestAnimationFrame(() => {
      // A failed step changes nothing; the next move tries again.
      const step = resizeToPointer(r).catch(() => {});
      resizeSteps.current = Promise.all([resizeSteps.current, step]).then(() => {});
    });
  }, [resizeToPointer]);

  if (!frameReady) {
    return (
      <div className="overlay-glass flex h-screen items-center justify-center gap-2 text-[12px] ov-text-muted" data-view="overlay-loading">
        <LoaderCircle size={16} className="animate-spin" />
        Loading...
      </div>
    );
  }

  const look = overlayLook(settings.overlay_theme);
  // The button names the stored value, so an unknown one reads "Switch to dark".
  const themeButton =
    settings.overlay_theme === 'dark'
      ? { title: 'Switch to light', Icon: Sun }
      : settings.overlay_theme === 'light'
        ? { title: 'Switch to glass', Icon: Sparkles }
        : { title: 'Switch to dark', Icon: Moon };
  const pinned = settings.overlay_pinned;
  const systemPrompt = settings.system_prompt || undefined;
  const hasConversation = chat.messages.length > 0 || chat.isStreaming || chat.error !== null;
  const answer = lastAnswer(chat.messages);
  const headerButton = 'flex h-3 w-3 cursor-pointer items-center justify-center ov-text-muted transition-colors hover:ov-text-strong';
  const grip = (edge: 'left' | 'right', width?: number) => ({
    onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => void gripDown(edge, e),
    onPointerMove: gripMove,
    onPointerUp: () => void gripEnd('release'),
    onPointerCancel: () => void gripEnd('cancel'),
    onLostPointerCapture: () => void gripEnd('cancel'),
    style: { cursor: 'ew-resize', width },
    'data-grip': edge,
  });

  return (
    // The frame fills the window (the few pixels below the content included); the measured
    // root is the content inside it.
    <div className="overlay-glass min-h-screen w-full overflow-hidden" data-view="overlay" data-look={look}>
      <div ref={root} data-view="overlay-content">
      <div className="flex items-center gap-2 px-5 pt-1.5">
        <div
          className="group flex h-3 flex-1 cursor-grab items-center justify-center active:cursor-grabbing"
          onMouseDown={(e) => {
            if (e.button === 0) void startDrag();
          }}
          data-view="drag-strip"
        >
          <span className="h-0.5 w-8 rounded-full bg-current opacity-20 ov-text" />
        </div>
        <button
          type="button"
          className={headerButton}
          title={themeButton.title}
          aria-label={themeButton.title}
          onClick={() => change({ overlay_theme: nextOverlayTheme(settings.overlay_theme) })}
        >
          <themeButton.Icon size={12} />
        </button>
        <button
          type="button"
          className={`${headerButton} ${pinned ? 'ov-text-strong' : ''}`}
          title={pinned ? 'Unpin overlay' : 'Pin overlay on screen'}
          aria-label={pinned ? 'Unpin overlay' : 'Pin overlay on screen'}
          aria-pressed={pinned}
          onClick={() => change({ overlay_pinned: !pinned })}
        >
          <Pin size={12} fill={pinned ? 'currentColor' : 'none'} />
        </button>
        <button
          type="button"
          className={headerButton}
          title="Open in main window"
          aria-label="Open in main window"
          onClick={() => void handOver(false).catch(() => {})}
        >
          <ExternalLink size={12} />
        </button>
        <button
          type="button"
          className={headerButton}
          title="Close overlay"
          aria-label="Close overlay"
          onClick={() => void currentWindow.hide().catch(() => {})}
        >
          <X size={12} />
        </button>
      </div>

      <OverlayInput
        onSubmit={(text) => void chat.send(text, settings.default_provider, settings.default_model, systemPrompt)}
        disabled={chat.isStreaming}
        isStreaming={chat.isStreaming}
        onStop={chat.cancel}
        provider={settings.default_provider}
        model={settings.default_model}
        onProviderChange={(id) => change({ default_provider: id })}
        onModelChange={(m) => change({ default_model: m })}
        keyMissing={keyMissing === true}
        keyMissingProvider={providerName}
        consentUp={chat.consentRequest !== null}
        focusRequest={promptFocus}
      />
      <NoHotkey />
      <SettingsNotSaved />

      {hasConversation && (
        <>
          <LiveConversation
            messages={chat.messages}
            isStreaming={chat.isStreaming}
            error={chat.error}
            toolSteps={turnToolSteps(chat)}
            consentRequest={chat.consentRequest}
            onRetry={() => void chat.retry(settings.default_provider, settings.default_model, systemPrompt)}
            onConsentRespond={chat.respondConsent}
            answer={answer}
            tokenUsage={chat.tokenUsage}
            onClear={() => {
              chat.clear();
              askPromptFocus();
            }}
          />
        </>
      )}
      </div>

      <div className="absolute top-0 left-0 z-50 h-full" {...grip('left', GRIP_WIDTH)} />
      <div className="absolute top-0 right-0 z-50 h-full" {...grip('right', GRIP_WIDTH)} />
      {(['top-0 left-0', 'bottom-0 left-0'] as const).map((at) => (
        <div key={at} className={`absolute z-50 h-3 w-3 ${at}`} {...grip('left')} />
      ))}
      {(['top-0 right-0', 'bottom-0 right-0'] as const).map((at) => (
        <div key={at} className={`absolute z-50 h-3 w-3 ${at}`} {...grip('right')} />
      ))}
    </div>
  );
}
