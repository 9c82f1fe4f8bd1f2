// The page's only way to the native side: one thin wrapper per command, one subscription per
// event, and the desktop-framework operations (current window, webview zoom, events, logging,
// opener, updater, process). It passes arguments and results through unchanged and keeps no
// state; callers decide what to do with a result or a rejection (always the native error text).
//
// It sits over the channel object that the program places into every page before the page's own
// scripts (window.__PIMVORRA__); tests install a double of that object.
import type {
  AppSettings,
  ChatMessage,
  Conversation,
  CustomProvider,
  EventName,
  EventPayloads,
  HotkeyStatus,
  Look,
  StoredMessage,
  TokenUsageRecord,
  UsageByProvider,
  UsagePerConversation,
  UsageSummary,
} from './types';

export interface NativeChannel {
  readonly label: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  operation(key: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

/** What the native side places into the overlay's first document before the page's own scripts:
 * the answers the first show would otherwise wait for, each left out when its command would fail. */
export interface HandedStart {
  settings?: AppSettings;
  hotkey_status?: HotkeyStatus;
  custom_providers?: CustomProvider[];
  /** Whether a key is stored for the default provider. */
  api_key?: { provider: string; stored: boolean };
}

declare global {
  interface Window {
    __PIMVORRA__?: NativeChannel;
    __PIMVORRA_START__?: HandedStart;
  }
}

function channel(): NativeChannel {
  const c = window.__PIMVORRA__;
  if (!c) throw new Error('native channel unavailable');
  return c;
}

export type Unlisten = () => Promise<void>;

/** Invokes a native command by name; resolves with its result, rejects with its error text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return channel().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

function operation<T = unknown>(key: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return channel().operation(key, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an event from any source; resolves with the unsubscribe operation. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unlisten> {
  try {
    return channel().listen(event, (p) => handler(p as EventPayloads[E]));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Sends an event to every window. */
export function emit(event: EventName, payload?: unknown): Promise<unknown> {
  try {
    return channel().emit(event, payload);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** What came with this page's document; empty for every document but the overlay's first. */
export function handedStart(): HandedStart {
  return window.__PIMVORRA_START__ ?? {};
}

/** The label of the window the page runs in: "overlay" or "main". */
export function windowLabel(): string {
  return window.__PIMVORRA__?.label ?? '';
}

type UsageRange = { fromDate?: string; toDate?: string };
const range = (fromDate?: string, toDate?: string): UsageRange =>
  fromDate !== undefined && toDate !== undefined ? { fromDate, toDate } : {};

// The commands, in the native dispatcher's terms; parameters in the order of the argument keys.
export const commands = {
  saveApiKey: (provider: string, key: string) => invoke<null>('save_api_key', { provider, key }),
  deleteApiKey: (provider: string) => invoke<null>('delete_api_key', { provider }),
  hasApiKey: (provider: string) => invoke<boolean>('has_api_key', { provider }),
  testApiKey: (provider: string, key: string) => invoke<boolean>('test_api_key', { provider, key }),
  sendPrompt: (provider: string, model: string, messages: ChatMessage[], conversationId: string) =>
    invoke<null>('send_prompt', { provider, model, messages, conversationId }),
  cancelPrompt: (conversationId: string) => invoke<null>('cancel_prompt', { conversationId }),
  getSettings: () => invoke<AppSettings>('get_settings'),
  saveSettings: (settings: AppSettings) => invoke<null>('save_settings', { settings }),
  getConversations: () => invoke<Conversation[]>('get_conversations'),
  getMessages: (conversationId: string) => invoke<StoredMessage[]>('get_messages', { conversationId }),
  renameConversation: (conversationId: string, title: string) =>
    invoke<null>('rename_conversation', { conversationId, title }),
  deleteConversation: (conversationId: string) => invoke<null>('delete_conversation', { conversationId }),
  deleteConversationsBatch: (conversationIds: string[]) =>
    invoke<null>('delete_conversations_batch', { conversationIds }),
  clearAllConversations: () => invoke<null>('clear_all_conversations'),
  respondToolConsent: (requestId: number, approved: boolean) =>
    invoke<null>('respond_tool_consent', { approved, requestId }),
  saveTokenUsage: (
    conversationId: string,
    provider: string,
    model: string,
    inputTokens: number,
    outputTokens: number,
  ) => invoke<null>('save_token_usage', { conversationId, provider, model, inputTokens, outputTokens }),
  getUsageSummary: (fromDate?: string, toDate?: string) =>
    invoke<UsageSummary>('get_usage_summary', range(fromDate, toDate)),
  getUsageByProvider: (fromDate?: string, toDate?: string) =>
    invoke<UsageByProvider[]>('get_usage_by_provider', range(fromDate, toDate)),
  getUsagePerConversation: (fromDate?: string, toDate?: string) =>
    invoke<UsagePerConversation[]>('get_usage_per_conversation', range(fromDate, toDate)),
  getUsageByConversation: (conversationId: string) =>
    invoke<TokenUsageRecord[]>('get_usage_by_conversation', { conversationId }),
  clearAllTokenUsage: () => invoke<null>('clear_all_token_usage'),
  listCustomProviders: () => invoke<CustomProvider[]>('list_custom_providers'),
  addCustomProvider: (provider: CustomProvider) => invoke<null>('add_custom_provider', { provider }),
  updateCustomProvider: (provider: CustomProvider) => invoke<null>('update_custom_provider', { provider }),
  deleteCustomProvider: (id: string) => invoke<null>('delete_custom_provider', { id }),
  testCustomProvider: (baseUrl: string) => invoke<boolean>('test_custom_provider', { baseUrl }),
  fetchProviderModels: (providerId: string) => invoke<string[]>('fetch_provider_models', { providerId }),
  showOverlayPreview: () => invoke<null>('show_overlay_preview'),
  endOverlayPreview: () => invoke<null>('end_overlay_preview'),
  setOverlayEffect: (theme: Look) => invoke<null>('set_overlay_effect', { theme }),
  setAppEffect: (theme: Look) => invoke<null>('set_app_effect', { theme }),
  resizeOverlay: (width: number, center: boolean) => invoke<null>('resize_overlay', { width, center }),
  changeHotkey: (newHotkey: string) => invoke<null>('change_hotkey', { newHotkey }),
  getHotkeyStatus: () => invoke<HotkeyStatus>('get_hotkey_status'),
};

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

const win = (name: string, args: Record<string, unknown> = {}) => operation(`plugin:window|${name}`, args);

/** The window the page runs in. Sizes and positions given here are logical unless named physical. */
export const currentWindow = {
  hide: () => win('hide').then(() => undefined),
  show: () => win('show').then(() => undefined),
  minimize: () => win('minimize').then(() => undefined),
  toggleMaximize: () => win('toggle_maximize').then(() => undefined),
  close: () => win('close').then(() => undefined),
  center: () => win('center').then(() => undefined),
  startDragging: () => win('start_dragging').then(() => undefined),
  setSize: (width: number, height: number) =>
    win('set_size', { value: { Logical: { width, height } } }).then(() => undefined),
  setPhysicalPosition: (x: number, y: number) =>
    win('set_position', { value: { Physical: { x, y } } }).then(() => undefined),
  outerPosition: () => win('outer_position') as Promise<PhysicalPosition>,
  /** Where the pointer is on the screen now, as the display server has it. */
  cursorPosition: () => win('cursor_position') as Promise<{ x: number; y: number }>,
  innerSize: () => win('inner_size') as Promise<PhysicalSize>,
  scaleFactor: () => win('scale_factor') as Promise<number>,
  isMaximized: () => win('is_maximized') as Promise<boolean>,
  /** "dark", "light", or null to follow the system. */
  setTheme: (theme: 'dark' | 'light' | null) => win('set_theme', { value: theme }).then(() => undefined),
};

export const webview = {
  setZoom: (value: number) => operation('plugin:webview|set_webview_zoom', { value }).then(() => undefined),
};

/** Log levels of the native logging facility as the page numbers them. */
export const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;

/** Writes one record to the native log. */
export function writeLog(level: number, message: string, location?: string): Promise<unknown> {
  return operation('plugin:log|log', location ? { level, message, location } : { level, message });
}

export const opener = {
  openUrl: (url: string) => operation('plugin:opener|open_url', { url }).then(() => undefined),
  /** Shows each path's folder in the file manager; a single text is sent as a list of one. */
  revealItemInDir: (paths: string | string[]) =>
    operation('plugin:opener|reveal_item_in_dir', { paths: typeof paths === 'string' ? [paths] : paths }).then(
      () => undefined,
    ),
};

export const updater = {
  check: () => operation<unknown>('plugin:updater|check'),
  downloadAndInstall: (args: Record<string, unknown> = {}) =>
    operation<unknown>('plugin:updater|download_and_install', args),
};

export const processControl = {
  relaunch: () => operation('plugin:process|restart').then(() => undefined),
};
