// The records the native side sends and takes, with the field names it uses (snake_case for
// stored records, as they are on disk and in event payloads).

export type ThemeSetting = 'system' | 'dark' | 'light' | 'transparent';
export type Look = 'dark' | 'light' | 'transparent';

export interface AppSettings {
  default_provider: string;
  default_model: string;
  hotkey: string;
  overlay_width: number;
  overlay_max_height: number;
  escape_clears_chat: boolean;
  auto_start: boolean;
  system_prompt: string;
  theme: string;
  overlay_theme: string;
  overlay_pinned: boolean;
  agent_tools_enabled: boolean;
  auto_approve_tools: boolean;
}

export interface CustomProvider {
  id: string;
  name: string;
  base_url: string;
  requires_key: boolean;
}

export interface Conversation {
  id: string;
  title: string;
  provider: string;
  model: string;
  created_at: string;
  updated_at: string;
}

export interface StoredMessage {
  id: string;
  conversation_id: string;
  role: string;
  content: string;
  created_at: string;
}

export interface ChatMessage {
  role: string;
  content: string;
}

export interface UsageSummary {
  input_tokens: number;
  output_tokens: number;
  total_tokens: number;
  request_count: number;
}

export interface UsageByProvider {
  provider: string;
  model: string;
  input_tokens: number;
  output_tokens: number;
  total_tokens: number;
  request_count: number;
}

export interface UsagePerConversation extends UsageByProvider {
  conversation_id: string;
  title: string;
  last_active: string;
}

export interface TokenUsageRecord {
  id: string;
  conversation_id: string;
  provider: string;
  model: string;
  input_tokens: number;
  output_tokens: number;
  created_at: string;
}

export interface ChatChunkEvent {
  conversation_id: string;
  content: string;
}
export interface ChatDoneEvent {
  conversation_id: string;
  full_content: string;
}
export interface ChatErrorEvent {
  conversation_id: string;
  error: string;
}
/** Sent by a page once a prompt of its own has ended: what that prompt stored is in the database. */
export interface ConversationStoredEvent {
  conversation_id: string;
  /** The sending page's mark, so that it can tell its own notes from the other window's. */
  page: string;
}
export interface ConversationsDeletedEvent {
  conversation_ids: string[];
  all: boolean;
}
export interface ChatUsageEvent {
  conversation_id: string;
  input_tokens: number;
  output_tokens: number;
}
export interface AgentToolEvent {
  conversation_id: string;
  tool_name: string;
  status: string;
  /** Where a paste goes, as its consent box names it ("" when there is no window to paste into). */
  target?: string;
}
export interface AgentConsentEvent {
  conversation_id: string;
  tool_name: string;
  preview: string;
  /** The request's id: its answer names it, and "agent:consent-ended" tells when it is over. */
  request_id: number;
  /** As in AgentToolEvent. */
  target?: string;
}
/** A consent request has ended (answered, replaced, timed out or stopped): its box must go. */
export interface AgentConsentEndedEvent {
  request_id: number;
}
export interface LogEvent {
  level: number;
  message: string;
}

/** A download event of one updater call, tagged with the `onEvent` value that call gave. */
export interface UpdaterProgressEvent {
  onEvent: number;
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface UiMessage {
  id: string;
  role: string;
  content: string;
}

/** Whether a hotkey is registered: the one in force, or, with none, the one refused and why. */
export interface HotkeyStatus {
  active: boolean;
  /** The desktop is still being asked for `hotkey`: none is active until it answers. */
  pending?: boolean;
  hotkey: string;
  /** Another program or the system holds the combination. */
  taken: boolean;
  error: string;
  /** How the desktop brings the hotkey, where it is not the program's own grab (absent then):
   * 'gnome', a GNOME custom shortcut of ours runs `command`; 'command', nothing is registered and
   * the desktop's own settings are to run `command` (`bind`: the line for its configuration). */
  how?: string;
  command?: string;
  desktop?: string;
  bind?: string;
  /** Where the desktop keeps the key: the hotkey asked for when the desktop keeps another one in
   * force (`hotkey` then names the desktop's), and where the desktop lets the user set it. */
  asked?: string;
  set_in?: string;
}

export interface EventPayloads {
  'chat:chunk': ChatChunkEvent;
  'chat:done': ChatDoneEvent;
  'chat:error': ChatErrorEvent;
  'chat:usage': ChatUsageEvent;
  'agent:tool': AgentToolEvent;
  'agent:consent': AgentConsentEvent;
  'agent:consent-ended': AgentConsentEndedEvent;
  'overlay:hotkey-show': null;
  'main:show': null;
  'hotkey:status': HotkeyStatus;
  'settings:changed': null;
  'conversations:deleted': ConversationsDeletedEvent;
  'conversation:stored': ConversationStoredEvent;
  'log://log': LogEvent;
  'updater://progress': UpdaterProgressEvent;
}
export type EventName = keyof EventPayloads;
