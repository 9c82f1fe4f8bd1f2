import { beforeEach, describe, expect, test, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../test/bridgeDouble';
import { addStandingUsage, followStoredConversation, markDeletedConversations, useChatStore } from './chatStore';

let bridge: BridgeDouble;
// send_prompt answers when the test says so, after it has emitted the prompt's events.
let finish: (error?: string) => void;
// Every send_prompt's answer in the order they were invoked (finish is the newest).
let finishers: ((error?: string) => void)[];

beforeEach(() => {
  bridge = installBridge();
  finishers = [];
  bridge.on(
    'send_prompt',
    () =>
      new Promise((resolve, reject) => {
        finish = (e) => (e ? reject(e) : resolve(null));
        finishers.push(finish);
      }),
  );
  useChatStore.getState().clear();
});

const state = () => useChatStore.getState();
const id = () => state().conversationId;

async function startSend(text = 'hello', system?: string) {
  const done = state().send(text, 'openai', 'gpt-4o', system);
  await flush();
  return { done };
}

describe('send', () => {
  test('streams chunks, ends with the answer, saves usage once and unsubscribes', async () => {
    const { done: done } = await startSend();
    expect(state().isStreaming).toBe(true);
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'Hel' });
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'lo' });
    expect(state().streamingContent).toBe('Hello');
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'Hello!' });
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 5, output_tokens: 7 });
    finish();
    await done;
    expect(state().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'hello'],
      ['assistant', 'Hello!'],
    ]);
    expect(state().isStreaming).toBe(false);
    // Arrived after done: saved by the send, added to the display by the standing listener only.
    expect(bridge.callsOf('save_token_usage')).toEqual([
      { conversationId: id(), provider: 'openai', model: 'gpt-4o', inputTokens: 5, outputTokens: 7 },
    ]);
    expect(state().tokenUsage).toBeNull();
    expect(bridge.listenerCount('chat:chunk')).toBe(0);
  });

  test.each([
    ['a'.repeat(50), 'a'.repeat(50)],
    ['b'.repeat(60), `${'b'.repeat(50)}…`],
  ])('titles the conversation from its first message', async (text, title) => {
    const { done: done } = await startSend(text);
    finish();
    await done;
    expect(state().conversationTitle).toBe(title);
    const { done: second } = await startSend('another');
    finish();
    await second;
    expect(state().conversationTitle).toBe(title);
  });

  test.each([
    [undefined, ['user']],
    ['', ['user']],
    ['Be brief', ['system', 'user']],
  ])('system prompt %j gives roles %j', async (system, roles) => {
    const { done: done } = await startSend('q', system);
    finish();
    await done;
    const sent = bridge.callsOf('send_prompt')[0].messages as { role: string }[];
    expect(sent.map((m) => m.role)).toEqual(roles);
    expect(state().messages.some((m) => m.role === 'system')).toBe(false);
  });

  test('a send while streaming does nothing', async () => {
    await startSend();
    await state().send('again', 'openai', 'gpt-4o');
    expect(state().messages).toHaveLength(1);
    expect(bridge.callsOf('send_prompt')).toHaveLength(1);
  });

  test('a provider error drops the partial answer; the later rejection changes nothing', async () => {
    const { done: done } = await startSend();
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'partial' });
    bridge.emit('chat:error', { conversation_id: id(), error: '<b>HTTP 500</b>' });
    finish('rejected later');
    await done;
    expect(state()).toMatchObject({ isStreaming: false, streamingContent: '', error: '<b>HTTP 500</b>' });
    expect(state().messages).toHaveLength(1);
  });

  test('a rejection without events ends streaming with its text', async () => {
    const { done: done } = await startSend();
    finish('No API key found for openai. Please add one in Settings.');
    await done;
    expect(state().isStreaming).toBe(false);
    expect(state().error).toBe('No API key found for openai. Please add one in Settings.');
  });

  // The answer was shown but could not be stored: the user must see that it is not kept.
  test('a rejection after done keeps the answer and shows the failure', async () => {
    const { done: done } = await startSend();
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'ok' });
    finish('DB error: database is locked');
    await done;
    expect(state()).toMatchObject({ isStreaming: false, error: 'DB error: database is locked' });
    expect(state().messages.at(-1)?.content).toBe('ok');
  });

  // The usage row and the answer wait for the same locked database, in either order.
  test.each([
    ['the usage row fails first', true],
    ['the answer fails first', false],
  ])('when %s, both failures are shown, each once (one usage row per model turn)', async (_, usageFirst) => {
    const refusers: (() => void)[] = [];
    const refuseUsage = () => refusers.forEach((refuse) => refuse());
    bridge.on('save_token_usage', () => new Promise((_ok, refuse) => refusers.push(() => refuse('DB error: database is locked'))));
    const { done } = await startSend();
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 5, output_tokens: 7 });
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 1, output_tokens: 2 });
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'ok' });
    if (usageFirst) refuseUsage();
    await flush();
    finish('DB error: database is locked');
    await done;
    if (!usageFirst) refuseUsage();
    await flush();
    const usage = 'Token usage not saved: DB error: database is locked';
    const lines = usageFirst ? [usage, 'DB error: database is locked'] : ['DB error: database is locked', usage];
    expect(state().error?.split('\n')).toEqual(lines);
    expect(state().messages.at(-1)?.content).toBe('ok');
  });

  test('a usage row refused after the conversation was left is logged, not shown in the next', async () => {
    const logged = vi.spyOn(console, 'error');
    let refuseUsage!: () => void;
    bridge.on('save_token_usage', () => new Promise((_ok, refuse) => (refuseUsage = () => refuse('DB error: disk I/O error'))));
    const { done } = await startSend();
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 5, output_tokens: 7 });
    finish();
    await done;
    state().clear();
    refuseUsage();
    await flush();
    expect(state().error).toBeNull();
    expect(logged).toHaveBeenCalledWith('Failed to save token usage:', 'DB error: disk I/O error');
    logged.mockRestore();
  });

  test('a failed subscription ends streaming with its text', async () => {
    bridge.failListen = true;
    await state().send('q', 'openai', 'gpt-4o');
    expect(state()).toMatchObject({ isStreaming: false, error: 'listen refused' });
    expect(bridge.callsOf('send_prompt')).toHaveLength(0);
  });

  test('events of another conversation change nothing on screen, also after clear', async () => {
    const { done: done } = await startSend();
    const old = id();
    bridge.emit('chat:chunk', { conversation_id: 'other', content: 'x' });
    bridge.emit('chat:usage', { conversation_id: 'other', input_tokens: 1, output_tokens: 1 });
    expect(state().streamingContent).toBe('');
    state().clear();
    bridge.emit('chat:chunk', { conversation_id: old, content: 'x' });
    bridge.emit('chat:done', { conversation_id: old, full_content: 'x' });
    finish();
    await done;
    expect(state().messages).toEqual([]);
    expect(state().isStreaming).toBe(false);
    expect(state().tokenUsage).toBeNull();
    expect(bridge.callsOf('save_token_usage')).toEqual([]);
  });

  // The answer goes on and is stored after the view has left its conversation, so its usage is
  // saved too: under that conversation, with that prompt's provider and model, once.
  test.each([
    ['after clear', async () => state().clear()],
    ['after clear and a prompt of the new conversation', async () => {
      state().clear();
      await startSend('next');
    }],
    ['after another conversation was opened', async () => state().setConversationId('opened')],
  ])('usage arriving %s is saved for its own conversation', async (_, leave) => {
    const { done } = await startSend();
    const asked = id();
    bridge.emit('chat:chunk', { conversation_id: asked, content: 'part' });
    await leave();
    bridge.emit('chat:done', { conversation_id: asked, full_content: 'whole' });
    bridge.emit('chat:usage', { conversation_id: asked, input_tokens: 4, output_tokens: 6 });
    finishers[0]();
    await done;
    expect(bridge.callsOf('save_token_usage')).toEqual([
      { conversationId: asked, provider: 'openai', model: 'gpt-4o', inputTokens: 4, outputTokens: 6 },
    ]);
    expect(state().tokenUsage).toBeNull();
  });
});

describe('tools, consent and usage', () => {
  test('a done step marks the earliest running step of that tool; unknown done is ignored', async () => {
    await startSend();
    const tool = (tool_name: string, status: string) =>
      bridge.emit('agent:tool', { conversation_id: id(), tool_name, status });
    tool('read_file', 'running');
    tool('read_file', 'running');
    tool('read_file', 'done');
    tool('save_file', 'done');
    expect(state().toolSteps).toEqual([
      { toolName: 'read_file', status: 'done' },
      { toolName: 'read_file', status: 'running' },
    ]);
  });

  // The steps reach the views (subscribers) without anyone reading the store, and no state they
  // get shows a later event without the steps before it.
  test('subscribers get every step, and never a later event without the steps before it', async () => {
    const { done } = await startSend();
    const seen: { steps: string[]; streaming: boolean }[] = [];
    const unsubscribe = useChatStore.subscribe((s) =>
      seen.push({ steps: s.toolSteps.map((t) => `${t.toolName}:${t.status}`), streaming: s.isStreaming }),
    );
    const tool = (tool_name: string, status: string) =>
      bridge.emit('agent:tool', { conversation_id: id(), tool_name, status });
    tool('get_system_info', 'running');
    await vi.waitFor(() => expect(seen.at(-1)?.steps).toEqual(['get_system_info:running']));
    // A burst: steps, then the answer, in one delivery.
    for (let i = 0; i < 3; i++) {
      tool('read_file', 'running');
      tool('read_file', i === 2 ? 'error' : 'done');
    }
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'ok' });
    expect(seen.at(-1)).toEqual({
      steps: ['get_system_info:running', 'read_file:done', 'read_file:done', 'read_file:error'],
      streaming: false,
    });
    tool('get_system_info', 'done'); // after the answer: ignored, as before
    expect(state().toolSteps[0]).toEqual({ toolName: 'get_system_info', status: 'running' });
    unsubscribe();
    finish();
    await done;
  });

  test('steps the state was given from outside are carried on', async () => {
    const { done } = await startSend();
    useChatStore.setState({ toolSteps: [{ toolName: 'save_file', status: 'running' }] });
    bridge.emit('agent:tool', { conversation_id: id(), tool_name: 'open_app', status: 'running' });
    bridge.emit('agent:tool', { conversation_id: id(), tool_name: 'save_file', status: 'done' });
    expect(state().toolSteps).toEqual([
      { toolName: 'save_file', status: 'done' },
      { toolName: 'open_app', status: 'running' },
    ]);
    // A new prompt starts with no steps.
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'saved' });
    finish();
    await done;
    await startSend('again');
    bridge.emit('agent:tool', { conversation_id: id(), tool_name: 'open_app', status: 'done' });
    expect(state().toolSteps).toEqual([]);
  });

  test("a paste's step keeps the window its events name, through to its end, and so does its box", async () => {
    await startSend();
    const target = 'the window "notes.txt - Mousepad" (Mousepad)';
    bridge.emit('agent:tool', { conversation_id: id(), tool_name: 'paste_to_window', status: 'running', target });
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'paste_to_window', preview: 'Paste', request_id: 4, target });
    expect(state().consentRequest?.target).toBe(target);
    bridge.emit('agent:tool', { conversation_id: id(), tool_name: 'paste_to_window', status: 'done', target });
    expect(state().toolSteps).toEqual([{ toolName: 'paste_to_window', status: 'done', target }]);
  });

  test('consent is shown, answered once for its own request and cleared', async () => {
    await startSend();
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'save_file', preview: 'Save a.txt', request_id: 7 });
    expect(state().consentRequest).toEqual({ id: 7, toolName: 'save_file', preview: 'Save a.txt' });
    state().respondConsent(false);
    state().respondConsent(true); // a second press finds no box
    expect(state().consentRequest).toBeNull();
    expect(bridge.callsOf('respond_tool_consent')).toEqual([{ approved: false, requestId: 7 }]);
  });

  // Another window's prompt asked (its request replaced this one), or the wait ran out: the box
  // of the ended request goes, so its Allow cannot be pressed for a request the user never saw.
  test('the box goes when its request ends; the end of another request leaves it', async () => {
    const { done } = await startSend();
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'read_file', preview: 'Read file: a', request_id: 3 });
    bridge.emit('agent:consent-ended', { request_id: 2 });
    expect(state().consentRequest?.id).toBe(3);
    bridge.emit('agent:consent-ended', { request_id: 3 });
    expect(state().consentRequest).toBeNull();
    state().respondConsent(true);
    expect(bridge.callsOf('respond_tool_consent')).toEqual([]);
    expect(state().isStreaming).toBe(true); // the prompt goes on with its refused tool
    finish();
    await done;
  });

  test('usage while streaming adds up; the standing rule adds only while idle', async () => {
    const { done: done } = await startSend();
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 3, output_tokens: 4 });
    addStandingUsage(id(), 3, 4); // the standing listener sees the same event and must not count it
    expect(state().tokenUsage).toEqual({ input: 3, output: 4 });
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'a' });
    finish();
    await done;
    addStandingUsage(id(), 1, 2);
    expect(state().tokenUsage).toEqual({ input: 4, output: 6 });
  });
});

describe('cancel, retry, tokens', () => {
  test('cancel keeps the partial answer; the later done adds nothing', async () => {
    const { done: done } = await startSend();
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'half' });
    state().cancel();
    expect(bridge.callsOf('cancel_prompt')).toEqual([{ conversationId: id() }]);
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'half and more' });
    finish();
    await done;
    expect(state().messages.map((m) => m.content)).toEqual(['hello', 'half']);
  });

  test('a stopped prompt drops its consent box and asks nothing more', async () => {
    const { done } = await startSend();
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'write_clipboard', preview: 'one', request_id: 1 });
    state().cancel();
    expect(state().consentRequest).toBeNull();
    // A request the prompt sent before it saw the Stop finds no box to open.
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'write_clipboard', preview: 'two', request_id: 2 });
    expect(state().consentRequest).toBeNull();
    finish();
    await done;
    expect(bridge.callsOf('respond_tool_consent')).toEqual([]);
  });

  test('a prompt that ends without an event drops its consent box', async () => {
    const { done } = await startSend();
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'open_app', preview: 'Open calc', request_id: 1 });
    finish();
    await done;
    expect(state().consentRequest).toBeNull();
  });

  // Stop, then send again while the stopped prompt is still winding down: the events name only
  // the conversation, so the older prompt's handlers must leave the newer one alone.
  test('after Stop and a new send only the newer prompt shows its answer', async () => {
    const { done: first } = await startSend('one');
    state().cancel();
    const { done: second } = await startSend('two');
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'fresh' });
    expect(state().streamingContent).toBe('fresh');
    bridge.emit('agent:consent', { conversation_id: id(), tool_name: 'save_file', preview: 'Save b', request_id: 4 });
    finishers[0](); // the stopped prompt ends now
    await first;
    expect(state()).toMatchObject({ isStreaming: true, streamingContent: 'fresh' });
    expect(state().consentRequest).toEqual({ id: 4, toolName: 'save_file', preview: 'Save b' });
    bridge.emit('chat:done', { conversation_id: id(), full_content: 'fresh' });
    bridge.emit('chat:usage', { conversation_id: id(), input_tokens: 1, output_tokens: 2 });
    finishers[1]();
    await second;
    expect(state().messages.map((m) => m.content)).toEqual(['one', 'two', 'fresh']);
    expect(bridge.callsOf('save_token_usage')).toHaveLength(1);
  });

  test("a stopped prompt's failed store is shown, also while the next one streams", async () => {
    const { done: first } = await startSend('one');
    bridge.emit('chat:chunk', { conversation_id: id(), content: 'half' });
    state().cancel();
    const { done: second } = await startSend('two');
    finishers[0]('DB error: database is locked');
    await first;
    expect(state()).toMatchObject({ isStreaming: true, error: 'DB error: database is locked' });
    finishers[1]();
    await second;
  });

  test('cancel before any text adds no message', async () => {
    await startSend();
    state().cancel();
    expect(state().messages).toHaveLength(1);
    expect(state().isStreaming).toBe(false);
  });

  test('retry re-sends the messages as they stand; without a user message it does nothing', async () => {
    await state().retry('openai', 'gpt-4o');
    expect(bridge.callsOf('send_prompt')).toHaveLength(0);
    const { done: first } = await startSend('q');
    finish('boom');
    await first;
    const again = state().retry('google', 'gemini', 'sys');
    await flush();
    expect(state()).toMatchObject({ isStreaming: true, error: null });
    finish();
    await again;
    const sent = bridge.callsOf('send_prompt')[1];
    expect(sent).toMatchObject({ provider: 'google', model: 'gemini' });
    expect(sent.messages).toEqual([
      { role: 'system', content: 'sys' },
      { role: 'user', content: 'q' },
    ]);
  });

  test.each([
    [[], null],
    [
      [
        { input_tokens: 2, output_tokens: 3 },
        { input_tokens: 10, output_tokens: 20 },
      ],
      { input: 12, output: 23 },
    ],
  ])('loadConversationTokens sums the rows', async (rows, expected) => {
    bridge.on('get_usage_by_conversation', () => rows);
    await state().loadConversationTokens(id());
    expect(state().tokenUsage).toEqual(expected);
  });

  test.each([
    ['a new conversation', () => state().clear()],
    ['another conversation opened', () => state().setConversationId('opened')],
  ])('a rename answered after %s leaves its title alone', async (_, leave) => {
    state().setConversationId('renamed');
    const answer = bridge.hold('rename_conversation');
    const renaming = state().renameConversation('Renamed');
    leave();
    await answer(null);
    await renaming;
    expect(bridge.callsOf('rename_conversation')).toEqual([{ conversationId: 'renamed', title: 'Renamed' }]);
    expect(state().conversationTitle).toBeNull();
  });

  test('rename sets the title only after the command succeeds', async () => {
    bridge.on('rename_conversation', () => Promise.reject('DB error: locked'));
    await expect(state().renameConversation('New')).rejects.toBe('DB error: locked');
    expect(state().conversationTitle).toBeNull();
    bridge.on('rename_conversation', () => null);
    await state().renameConversation('New');
    expect(state().conversationTitle).toBe('New');
  });
});

describe('a conversation deleted while it is shown', () => {
  // One finished exchange with its usage shown, in the conversation "old".
  async function exchange() {
    state().setConversationId('old');
    const { done } = await startSend('old question');
    bridge.emit('chat:done', { conversation_id: 'old', full_content: 'old answer' });
    finish();
    await done;
    useChatStore.setState({ tokenUsage: { input: 9, output: 9 } });
  }

  test.each([
    ['its id', ['a', 'old'], false, true],
    ['every conversation', [], true, true],
    ['another one', ['a'], false, false],
  ])('deleting %s: the view stays, the next prompt starts anew only when it was this one', async (_, ids, all, fresh) => {
    await exchange();
    markDeletedConversations(ids, all);
    expect(state().messages.map((m) => m.content)).toEqual(['old question', 'old answer']);
    const { done } = await startSend('new question');
    finish();
    await done;
    const sent = bridge.callsOf('send_prompt').at(-1)!;
    if (fresh) {
      expect(sent.conversationId).not.toBe('old');
      expect(sent.messages).toEqual([{ role: 'user', content: 'new question' }]);
      expect(state()).toMatchObject({ conversationTitle: 'new question', tokenUsage: null, conversationDeleted: false });
      expect(state().messages.map((m) => m.content)).toEqual(['new question']);
    } else {
      expect(sent.conversationId).toBe('old');
      expect(sent.messages).toHaveLength(3);
    }
  });

  test('a retry asks the last question again in a new conversation', async () => {
    state().setConversationId('old');
    const { done } = await startSend('first');
    bridge.emit('chat:done', { conversation_id: 'old', full_content: 'answer' });
    finish();
    await done;
    const { done: failed } = await startSend('second');
    finish('Request failed');
    await failed;
    markDeletedConversations(['old'], false);
    const again = state().retry('openai', 'gpt-4o');
    await flush();
    finish();
    await again;
    const sent = bridge.callsOf('send_prompt').at(-1)!;
    expect(sent.conversationId).not.toBe('old');
    expect(sent.messages).toEqual([{ role: 'user', content: 'second' }]);
    expect(state().conversationTitle).toBe('second');
  });

  test('opening a conversation afterwards continues that one', async () => {
    await exchange();
    markDeletedConversations(['old'], false);
    state().setConversationId('opened');
    state().setMessages([{ id: 'm1', role: 'user', content: 'kept' }]);
    const { done } = await startSend('more');
    finish();
    await done;
    const sent = bridge.callsOf('send_prompt').at(-1)!;
    expect(sent).toMatchObject({ conversationId: 'opened' });
    expect(sent.messages).toHaveLength(2);
  });
});

describe('a conversation another window stored a prompt in', () => {
  const stored = [
    { id: 's1', conversation_id: 'shared', role: 'user', content: 'overlay question', created_at: '' },
    { id: 's2', conversation_id: 'shared', role: 'assistant', content: 'overlay answer', created_at: '' },
    { id: 's3', conversation_id: 'shared', role: 'user', content: 'main question', created_at: '' },
    { id: 's4', conversation_id: 'shared', role: 'assistant', content: 'main answer', created_at: '' },
  ];
  // This window shows the first exchange of "shared", as a hand-over leaves it.
  async function shown() {
    state().setConversationId('shared');
    state().setMessages([
      { id: 'a', role: 'user', content: 'overlay question' },
      { id: 'b', role: 'assistant', content: 'overlay answer' },
    ]);
    bridge.on('get_messages', () => stored);
  }
  const contents = () => state().messages.map((m) => m.content);

  test('its note shows the stored conversation, and the next prompt sends all of it', async () => {
    await shown();
    await followStoredConversation('shared', 'the other page');
    expect(contents()).toEqual(['overlay question', 'overlay answer', 'main question', 'main answer']);
    const { done } = await startSend('follow-up');
    finish();
    await done;
    expect(bridge.callsOf('send_prompt')[0].messages).toEqual([
      ...stored.map(({ role, content }) => ({ role, content })),
      { role: 'user', content: 'follow-up' },
    ]);
  });

  test('a note arriving while this window streams is read before its next prompt', async () => {
    await shown();
    const { done: first } = await startSend('own question');
    await followStoredConversation('shared', 'the other page');
    expect(contents()).toEqual(['overlay question', 'overlay answer', 'own question']);
    bridge.emit('chat:done', { conversation_id: 'shared', full_content: 'own answer' });
    finish();
    await first;
    const withOwn = [...stored, { id: 's5', conversation_id: 'shared', role: 'user', content: 'own question', created_at: '' }, { id: 's6', conversation_id: 'shared', role: 'assistant', content: 'own answer', created_at: '' }];
    bridge.on('get_messages', () => withOwn);
    const { done } = await startSend('next');
    expect(contents()).toEqual([...withOwn.map((m) => m.content), 'next']);
    finish();
    await done;
    expect(bridge.callsOf('send_prompt')[1].messages).toHaveLength(7);
  });

  test.each([
    ['its own note', 'own', 'shared'],
    ['a note of another conversation', 'the other page', 'elsewhere'],
  ])('%s changes nothing', async (_, page, conversation) => {
    await shown();
    const own = bridge.callsOf('plugin:event|emit');
    const { done } = await startSend('q');
    bridge.emit('chat:done', { conversation_id: 'shared', full_content: 'a' });
    finish();
    await done;
    // The page's own mark, as its prompt's note carries it.
    const note = bridge.callsOf('plugin:event|emit').slice(own.length).find((c) => c.event === 'conversation:stored')!;
    expect(note.payload).toMatchObject({ conversation_id: 'shared' });
    const mark = page === 'own' ? (note.payload as { page: string }).page : page;
    await followStoredConversation(conversation, mark);
    await startSend('again');
    expect(contents()).toEqual(['overlay question', 'overlay answer', 'q', 'a', 'again']);
    expect(bridge.callsOf('get_messages')).toEqual([]);
  });

  test.each([
    ['a failed read', () => Promise.reject('DB error: locked')],
    ['a read that finds nothing stored', () => []],
  ])('%s keeps the messages and is tried again before the next prompt', async (_, answer) => {
    await shown();
    bridge.on('get_messages', answer);
    await followStoredConversation('shared', 'the other page');
    expect(contents()).toEqual(['overlay question', 'overlay answer']);
    bridge.on('get_messages', () => stored);
    const { done } = await startSend('follow-up');
    finish();
    await done;
    expect(bridge.callsOf('send_prompt')[0].messages).toHaveLength(5);
  });
});
