// The end of a streamed answer in both windows' views: the chat store moves the text into the
// conversation's messages (a new message with a new id), and the views must show it with the
// elements and DOM the stream built, not a new subtree, unless the text needs one whole parse; a
// usage row that could not be stored is said there, beside the answer.
import { act, screen, waitFor } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { useChatStore } from './stores/chatStore';
import { flush, type BridgeDouble } from './test/bridgeDouble';
import { mountChat, mountOverlay, resetChatWindows } from './test/chatWindows';
import { preloadHighlighter } from './test/highlighter';

let bridge: BridgeDouble;
let endPrompt = () => {};

// The answer holds a code block.
beforeAll(preloadHighlighter);

beforeEach(() => {
  bridge = resetChatWindows();
  // The prompt runs until the test ends it, as the native side answers send_prompt last.
  bridge.on('send_prompt', () => new Promise<void>((resolve) => (endPrompt = resolve)));
});

/** Sends a question and streams `answer` in a few chunks, until the view shows all of it. */
async function stream(answer: string, shown: () => boolean) {
  const id = useChatStore.getState().conversationId;
  await act(async () => {
    void useChatStore.getState().send('a question', 'ollama', 'llama3');
    await flush();
  });
  const step = Math.ceil(answer.length / 4);
  for (let at = 0; at < answer.length; at += step)
    act(() => bridge.emit('chat:chunk', { conversation_id: id, content: answer.slice(at, at + step) }));
  await waitFor(() => expect(shown()).toBe(true));
  return () =>
    act(async () => {
      bridge.emit('chat:done', { conversation_id: id, full_content: answer });
      endPrompt();
      await flush();
    });
}

const ANSWER = '# Steps\n\nFirst **this**, then that.\n\n```ts\nconst a = 1;\n```\n\n- one\n- two';
const NOTED = 'A claim[^1] and more.\n\n[^1]: the source';

describe.each([
  ['overlay', mountOverlay, '[data-view=overlay-response]'],
  ['main chat view', mountChat, '[data-testid=chat-messages]'],
])('the end of a streamed answer in the %s', (_view, mount, area) => {
  const find = (selector: string) => document.querySelector(`${area} ${selector}`);

  test('keeps the DOM nodes the stream built', async () => {
    await mount();
    const done = await stream(ANSWER, () => find('li:last-child')?.textContent === 'two');
    const parts = ['h1', 'strong', 'pre', 'ul'];
    const nodes = parts.map(find);
    expect(nodes).not.toContain(null);
    await done();
    expect(useChatStore.getState().isStreaming).toBe(false);
    // The same nodes, not equal ones.
    parts.forEach((part, i) => expect(find(part), part).toBe(nodes[i]));
    expect(document.querySelectorAll(`${area} h1`)).toHaveLength(1);
    expect(screen.queryByText('Generating...')).toBeNull();
    expect(document.querySelector('[data-view=streaming]')).toBeNull();
  });

  test('renders a text whose blocks do not stand alone as one whole parse', async () => {
    await mount();
    const done = await stream(NOTED, () => !!document.querySelector(area)?.textContent?.includes('and more'));
    await done();
    expect(find('section[data-footnotes] li')?.textContent).toContain('the source');
    expect(find('sup a')?.getAttribute('href')).toMatch(/fn-1$/);
  });

  test('says so when the usage row of the answer could not be stored, and logs it once', async () => {
    const logged = vi.spyOn(console, 'error');
    bridge.on('save_token_usage', () => Promise.reject('DB error: database is locked'));
    await mount();
    const done = await stream('Kept answer', () => !!document.querySelector(area)?.textContent?.includes('Kept answer'));
    act(() => bridge.emit('chat:usage', { conversation_id: useChatStore.getState().conversationId, input_tokens: 11, output_tokens: 7 }));
    await done();
    await waitFor(() => expect(find('[role=alert]')).toHaveTextContent('Token usage not saved: DB error: database is locked'));
    expect(find('[role=alert]')?.textContent).not.toContain('Kept answer');
    expect(document.querySelector(area)?.textContent).toContain('Kept answer');
    expect(logged.mock.calls).toEqual([['Failed to save token usage:', 'DB error: database is locked']]);
    logged.mockRestore();
  });
});
