// chatStore: the current conversation and the one prompt that may be running in it. It adds the
// user's message, subscribes to the conversation's chat and agent events, invokes send_prompt and
// turns the events into streamed text, tool steps, the consent request, the final answer, the
// error and the token count. Each window's page has its own instance.
import { create } from 'zustand';
import { commands, emit, listen, type Unlisten } from '../bridge';
import type { ChatMessage, UiMessage } from '../types';
import { newId } from './ids';

export interface ToolStepState {
  toolName: string;
  status: string;
  /** Where the step acts (a paste's window), as its event names it. */
  target?: string;
}
export interface TokenUsage {
  input: number;
  output: number;
}
export interface ConsentRequest {
  /** The native request's id: the answer names it, so it can decide no other request. */
  id: number;
  toolName: string;
  preview: string;
  target?: string;
}

export interface ChatState {
  conversationId: string;
  conversationTitle: string | null;
  messages: UiMessage[];
  isStreaming: boolean;
  streamingContent: string;
  error: string | null;
  toolSteps: ToolStepState[];
  /**
   * The id of the question whose prompt ran `toolSteps`. The steps are that turn's own: once the
   * messages are another turn's (a conversation opened or handed over, a prompt another window
   * stored in this one), they are not shown with it; see turnToolSteps.
   */
  toolStepsTurn: string | null;
  tokenUsage: TokenUsage | null;
  consentRequest: ConsentRequest | null;
  /** The conversation was deleted (in the history) while shown here: the next prompt starts anew. */
  conversationDeleted: boolean;

  send(text: string, provider: string, model: string, systemPrompt?: string): Promise<void>;
  retry(provider: string, model: string, systemPrompt?: string): Promise<void>;
  cancel(): void;
  respondConsent(approved: boolean): void;
  clear(): void;
  loadConversationTokens(conversationId: string): Promise<void>;
  setConversationId(id: string): void;
  setMessages(messages: UiMessage[]): void;
  setConversationTitle(title: string | null): void;
  renameConversation(title: string): Promise<void>;
}

export const TITLE_LIMIT = 50;

/** The title of a conversation from its first message: at most 50 UTF-16 units, then "…". */
export function titleFor(text: string): string {
  return text.length <= TITLE_LIMIT ? text : `${text.slice(0, TITLE_LIMIT)}…`;
}

/** The tool steps of the conversation's newest turn: none when the steps are another turn's. */
export function turnToolSteps(s: Pick<ChatState, 'messages' | 'toolSteps' | 'toolStepsTurn'>): ToolStepState[] {
  if (s.toolSteps.length === 0) return s.toolSteps;
  const question = s.messages.findLast((m) => m.role === 'user');
  return question !== undefined && question.id === s.toolStepsTurn ? s.toolSteps : NO_STEPS;
}
const NO_STEPS: ToolStepState[] = [];

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function initialState() {
  return {
    conversationId: newId(),
    conversationTitle: null,
    messages: [] as UiMessage[],
    isStreaming: false,
    streamingContent: '',
    error: null,
    toolSteps: [] as ToolStepState[],
    toolStepsTurn: null,
    tokenUsage: null,
    consentRequest: null,
    conversationDeleted: false,
  };
}

/**
 * The tool steps of the running prompt, kept apart from the published state so that an
 * "agent:tool" event costs the same however many steps the prompt has (a model may ask for
 * thousands): the running steps of each tool are indexed in start order, and the list is
 * published as one new array at most once a frame instead of once per event.
 */
class ToolStepLog {
  private steps: ToolStepState[] = [];
  // Per tool name, the positions of its running steps, oldest first (from `head` on).
  private running = new Map<string, { at: number[]; head: number }>();
  /** The array last published (or taken over from the state). */
  published: ToolStepState[] = [];
  /** Steps changed since `published`. */
  pending = false;

  /** Starts over from a list the state was given. */
  adopt(steps: ToolStepState[]) {
    this.steps = steps.slice();
    this.running.clear();
    this.steps.forEach((t, i) => {
      if (t.status === 'running') this.queueOf(t.toolName).at.push(i);
    });
    this.published = steps;
    this.pending = false;
  }

  start(toolName: string, target?: string) {
    this.queueOf(toolName).at.push(this.steps.length);
    this.steps.push(target === undefined ? { toolName, status: 'running' } : { toolName, status: 'running', target });
    this.pending = true;
  }

  /** The earliest running step of the tool takes `status`; false when it has none running. */
  finish(toolName: string, status: string): boolean {
    const queue = this.running.get(toolName);
    if (!queue) return false;
    const at = queue.at[queue.head++];
    if (queue.head === queue.at.length) this.running.delete(toolName);
    this.steps[at] = { ...this.steps[at], status };
    this.pending = true;
    return true;
  }

  /** When `publish` last ran (performance.now()). */
  publishedAt = -Infinity;

  publish(): ToolStepState[] {
    this.published = this.steps.slice();
    this.pending = false;
    this.publishedAt = performance.now();
    return this.published;
  }

  private queueOf(toolName: string) {
    let queue = this.running.get(toolName);
    if (!queue) this.running.set(toolName, (queue = { at: [], head: 0 }));
    return queue;
  }
}

// The shortest time between two publications of the tool steps alone: about one frame, since
// the views show no more often than that.
const STEPS_PUBLISH_INTERVAL_MS = 16;

// This page's mark on the "conversation:stored" notes it sends.
const PAGE = newId();

// The conversation shown here whose stored messages another window changed (a prompt it ran in
// the same conversation after a hand-over) and that this page has not read again yet: its next
// prompt reads them first, so the model gets the whole stored conversation.
let changedElsewhere: string | null = null;

/**
 * The stored messages of a conversation as the views hold them; null when the read failed or
 * nothing is stored (a conversation whose prompts all failed before storing keeps what it shows).
 */
async function readStored(conversationId: string): Promise<UiMessage[] | null> {
  try {
    const rows = await commands.getMessages(conversationId);
    return rows.length === 0 ? null : rows.map(({ id, role, content }) => ({ id, role, content }));
  } catch {
    return null;
  }
}

// Publishes the tool steps changed since the last update at once; set when the store is made.
let publishPendingSteps = () => {};

export const useChatStore = create<ChatState>()((rawSet, get) => {
  const steps = new ToolStepLog();
  let publishQueued = false;

  // Every update of the store carries the tool steps changed before it, so no state is published
  // in which a later event shows and an earlier step does not; an update that sets the steps
  // itself (a new prompt, a cleared conversation) starts the log over from them.
  const set = (partial: Partial<ChatState> | ((s: ChatState) => Partial<ChatState>)) =>
    rawSet((s) => {
      const next = typeof partial === 'function' ? partial(s) : partial;
      if (next.toolSteps !== undefined) {
        steps.adopt(next.toolSteps);
        return next;
      }
      return steps.pending ? { ...next, toolSteps: steps.publish() } : next;
    });
  publishPendingSteps = () => {
    if (steps.pending) rawSet({ toolSteps: steps.publish() });
  };
  // Changed steps are published once the delivery's handlers have run, or, a frame's time after
  // the last publication, together with every step changed by the deliveries in between.
  const stepsChanged = () => {
    if (publishQueued) return;
    publishQueued = true;
    const publish = () => {
      publishQueued = false;
      publishPendingSteps();
    };
    const wait = steps.publishedAt + STEPS_PUBLISH_INTERVAL_MS - performance.now();
    if (wait > 0) setTimeout(publish, wait);
    else queueMicrotask(publish);
  };

  const addUsage = (usage: TokenUsage | null, input: number, output: number): TokenUsage => ({
    input: (usage?.input ?? 0) + input,
    output: (usage?.output ?? 0) + output,
  });

  // The number of the newest prompt this page started. A prompt the user stopped may still be
  // winding down while the next one of the same conversation runs; the events carry only the
  // conversation, so only the newest prompt's handlers act on them.
  let latestRun = 0;
  // Per conversation, the number of the newest prompt this page started in it. A prompt's usage
  // is saved whatever the page shows by the time it arrives (the user may have cleared the
  // overlay or opened another conversation while the answer went on and was stored), and, of two
  // prompts of one conversation, by the newer one's handler only, so that it is saved once.
  const newestRunOf = new Map<string, number>();

  // The error shown with `text` added: a prompt can fail in more than one way (its usage row and
  // its answer may both fail to be stored), and a later failure must not hide an earlier one.
  const withError = (text: string) => {
    const shown = get().error;
    return shown === null ? text : shown.split('\n').includes(text) ? shown : `${shown}\n${text}`;
  };

  // Subscribes the handlers of one prompt; all are in place before it resolves.
  async function subscribe(provider: string, model: string, run: Run): Promise<Unlisten[]> {
    const mine = (id: string) => id === get().conversationId && run.id === latestRun;
    const subscriptions = [
      listen('chat:chunk', (p) => {
        if (!mine(p.conversation_id) || !get().isStreaming) return;
        set((s) => ({ streamingContent: s.streamingContent + p.content }));
      }),
      listen('chat:done', (p) => {
        if (!mine(p.conversation_id) || !get().isStreaming) return;
        set((s) => ({
          messages: [...s.messages, { id: newId(), role: 'assistant', content: p.full_content }],
          isStreaming: false,
          streamingContent: '',
          consentRequest: null,
        }));
      }),
      listen('chat:error', (p) => {
        if (!mine(p.conversation_id) || !get().isStreaming) return;
        run.errorShown = true;
        set({ isStreaming: false, streamingContent: '', error: withError(p.error), consentRequest: null });
      }),
      listen('agent:tool', (p) => {
        if (!mine(p.conversation_id) || !get().isStreaming) return;
        // Steps set from outside the store (its setState) are taken over first.
        if (!steps.pending && get().toolSteps !== steps.published) steps.adopt(get().toolSteps);
        if (p.status === 'running') steps.start(p.tool_name, p.target);
        else if (!steps.finish(p.tool_name, p.status)) return;
        stepsChanged();
      }),
      listen('agent:consent', (p) => {
        if (!mine(p.conversation_id) || !get().isStreaming) return;
        set({ consentRequest: { id: p.request_id, toolName: p.tool_name, preview: p.preview, target: p.target } });
      }),
      // The request on screen ended without this page's answer (a newer request of any window
      // replaced it, its wait ran out, its prompt stopped): the box goes, so no button is left
      // that can decide nothing.
      listen('agent:consent-ended', (p) => {
        if (get().consentRequest?.id === p.request_id) set({ consentRequest: null });
      }),
      listen('chat:usage', (p) => {
        if (p.conversation_id !== run.conversationId || newestRunOf.get(run.conversationId) !== run.id) return;
        commands
          .saveTokenUsage(p.conversation_id, provider, model, p.input_tokens, p.output_tokens)
          .catch((e) => {
            // The count on screen is not kept in the usage totals.
            console.error('Failed to save token usage:', e);
            if (get().conversationId === p.conversation_id) set({ error: withError(`Token usage not saved: ${errorText(e)}`) });
          });
        if (mine(p.conversation_id) && get().isStreaming)
          set((s) => ({ tokenUsage: addUsage(s.tokenUsage, p.input_tokens, p.output_tokens) }));
      }),
    ];
    const settled = await Promise.allSettled(subscriptions);
    const made = settled.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
    const failed = settled.find((r) => r.status === 'rejected');
    if (failed) {
      made.forEach((u) => void u().catch(() => {}));
      throw new SubscribeFailure((failed as PromiseRejectedResult).reason);
    }
    return made;
  }

  // Steps shared by send and retry once the state says streaming: subscribe, invoke, tidy up.
  async function run(provider: string, model: string, systemPrompt: string | undefined) {
    const request: ChatMessage[] = [];
    if (typeof systemPrompt === 'string' && systemPrompt !== '')
      request.push({ role: 'system', content: systemPrompt });
    for (const m of get().messages) request.push({ role: m.role, content: m.content });
    const conversationId = get().conversationId;
    // The steps to come are this question's (the one asked, or asked again).
    set({ toolStepsTurn: get().messages.findLast((m) => m.role === 'user')?.id ?? null });
    const run: Run = { id: ++latestRun, conversationId, errorShown: false };
    newestRunOf.set(conversationId, run.id);
    let unlisten: Unlisten[] = [];
    try {
      unlisten = await subscribe(provider, model, run);
      await commands.sendPrompt(provider, model, request, conversationId);
    } catch (e) {
      // Shown while the conversation is still the one on screen, also when the failure comes
      // after the answer ("chat:done") or a Stop: the answer could not be stored, and the user
      // must learn that it is not kept. A provider error that "chat:error" showed is this same
      // text. Only the newest prompt ends the streaming state.
      const reason = e instanceof SubscribeFailure ? e.reason : e;
      if (get().conversationId === conversationId && !run.errorShown) {
        const error = withError(errorText(reason));
        set(run.id === latestRun ? { isStreaming: false, streamingContent: '', consentRequest: null, error } : { error });
      }
    } finally {
      unlisten.forEach((u) => void u().catch(() => {}));
      if (newestRunOf.get(conversationId) === run.id) newestRunOf.delete(conversationId);
      // The prompt's question (and its answer, when there is one) is stored by now.
      emit('conversation:stored', { conversation_id: conversationId, page: PAGE }).catch(() => {});
      // A consent request ends with its prompt, whichever way the prompt ended.
      if (run.id === latestRun && get().consentRequest !== null) set({ consentRequest: null });
    }
  }

  // The stored messages of the conversation another window changed, read for a prompt about to
  // go out; null (and still marked) when the read failed or the conversation is no longer shown.
  async function takeChangedElsewhere(conversationId: string): Promise<UiMessage[] | null> {
    changedElsewhere = null;
    const stored = await readStored(conversationId);
    if (stored === null) changedElsewhere = conversationId;
    return stored !== null && get().conversationId === conversationId ? stored : null;
  }

  function unexpected(where: string, e: unknown) {
    console.error(`[chatStore.${where}] Unexpected error:`, e);
    const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
    set({ isStreaming: false, streamingContent: '', error: text || 'An unexpected error occurred' });
  }

  return {
    ...initialState(),

    async send(text, provider, model, systemPrompt) {
      try {
        if (get().isStreaming) return;
        // The deleted conversation stays on screen until now; what the user sends next is the
        // first message of a new one, so nothing deleted goes to the provider or back into the
        // database under the old id.
        if (get().conversationDeleted) set(initialState());
        const s = get();
        const user: UiMessage = { id: newId(), role: 'user', content: text };
        const title = s.messages.length === 0 ? { conversationTitle: titleFor(text) } : {};
        set({
          messages: [...s.messages, user],
          isStreaming: true,
          streamingContent: '',
          error: null,
          toolSteps: [],
          consentRequest: null,
          ...title,
        });
        if (changedElsewhere === s.conversationId) {
          const stored = await takeChangedElsewhere(s.conversationId);
          if (stored) set({ messages: [...stored, user] });
        }
        await run(provider, model, systemPrompt);
      } catch (e) {
        unexpected('send', e);
      }
    },

    async retry(provider, model, systemPrompt) {
      try {
        const s = get();
        if (s.isStreaming || !s.messages.some((m) => m.role === 'user')) return;
        if (s.conversationDeleted) {
          // As a new conversation of the question being asked again.
          const question = s.messages.filter((m) => m.role === 'user').at(-1)!;
          set({ ...initialState(), messages: [question], conversationTitle: titleFor(question.content) });
        }
        set({ isStreaming: true, streamingContent: '', error: null, toolSteps: [], consentRequest: null });
        const asked = get().messages.filter((m) => m.role === 'user').at(-1)!;
        if (changedElsewhere === get().conversationId) {
          // The question asked again stays last, also when it was never stored.
          const stored = await takeChangedElsewhere(get().conversationId);
          const last = stored?.at(-1);
          if (stored) set({ messages: last?.role === 'user' && last.content === asked.content ? stored : [...stored, asked] });
        }
        await run(provider, model, systemPrompt);
      } catch (e) {
        unexpected('retry', e);
      }
    },

    cancel() {
      const s = get();
      if (!s.isStreaming) return;
      commands.cancelPrompt(s.conversationId).catch(() => {});
      const kept = s.streamingContent
        ? [...s.messages, { id: newId(), role: 'assistant', content: s.streamingContent }]
        : s.messages;
      // The consent box goes with the prompt: an Allow must not run a tool for a stopped prompt.
      set({ messages: kept, isStreaming: false, streamingContent: '', consentRequest: null });
    },

    respondConsent(approved) {
      const request = get().consentRequest;
      if (request === null) return;
      commands.respondToolConsent(request.id, approved).catch(() => {});
      set({ consentRequest: null });
    },

    clear() {
      changedElsewhere = null;
      set(initialState());
    },

    async loadConversationTokens(conversationId) {
      let usage: TokenUsage | null = null;
      try {
        const rows = await commands.getUsageByConversation(conversationId);
        if (rows.length > 0)
          usage = rows.reduce((sum, r) => addUsage(sum, r.input_tokens, r.output_tokens), null as TokenUsage | null);
      } catch {
        usage = null;
      }
      if (get().conversationId === conversationId) set({ tokenUsage: usage });
    },

    setConversationId: (id) => {
      // Whoever opens a conversation gives it its stored messages.
      changedElsewhere = null;
      set({ conversationId: id, conversationDeleted: false });
    },
    setMessages: (messages) => set({ messages }),
    setConversationTitle: (title) => set({ conversationTitle: title }),

    async renameConversation(title) {
      const renamed = get().conversationId;
      await commands.renameConversation(renamed, title);
      // The user may have started another conversation while the rename was on its way.
      if (get().conversationId === renamed) set({ conversationTitle: title });
    },
  };
});

interface Run {
  id: number;
  conversationId: string; // the conversation the prompt was sent in
  errorShown: boolean; // "chat:error" showed this prompt's failure already
}

class SubscribeFailure {
  constructor(readonly reason: unknown) {}
}

// Whoever reads or writes the store from outside sees every step of the events handled so far
// (the page's views read it through their hooks, after the delivery).
const readState = useChatStore.getState;
const writeState = useChatStore.setState;
useChatStore.getState = () => {
  publishPendingSteps();
  return readState();
};
useChatStore.setState = ((...args: Parameters<typeof writeState>) => {
  publishPendingSteps();
  writeState(...args);
}) as typeof writeState;

/**
 * The standing listener of "conversations:deleted" (both root views): when the current
 * conversation is among them, it stays on screen and the next prompt starts a new conversation.
 */
export function markDeletedConversations(conversationIds: string[], all: boolean) {
  const s = useChatStore.getState();
  if (all || conversationIds.includes(s.conversationId)) useChatStore.setState({ conversationDeleted: true });
}

/**
 * The standing listener of "conversation:stored" (both root views): when another window stored a
 * prompt in the conversation shown here, the view takes the stored messages in, at once while no
 * prompt of its own runs and otherwise before its next prompt, so what it shows and sends is the
 * whole stored conversation.
 */
export async function followStoredConversation(conversationId: string, page: string) {
  const s = useChatStore.getState();
  if (page === PAGE || s.conversationId !== conversationId || s.conversationDeleted) return;
  changedElsewhere = conversationId;
  if (s.isStreaming) return;
  const stored = await readStored(conversationId);
  const now = useChatStore.getState();
  if (stored === null || changedElsewhere !== conversationId || now.conversationId !== conversationId || now.isStreaming)
    return;
  changedElsewhere = null;
  useChatStore.setState({ messages: stored });
}

/**
 * The standing usage listener's rule (both root views): a count of the current conversation that
 * arrives while this window is not streaming is added to the display, without saving it.
 */
export function addStandingUsage(conversationId: string, input: number, output: number) {
  const s = useChatStore.getState();
  if (s.conversationId !== conversationId || s.isStreaming) return;
  useChatStore.setState({
    tokenUsage: { input: (s.tokenUsage?.input ?? 0) + input, output: (s.tokenUsage?.output ?? 0) + output },
  });
}
