// The tool steps both windows show with the newest answer are the steps of the turn that gave it:
// a prompt's steps stay with its own answer, and go once the conversation on screen ends with a
// turn this window did not run (one the other window stored in it, one opened from the history or
// handed over), so no step of an earlier turn stands above another turn's answer.
import { act, screen } from '@testing-library/react';
import { beforeEach, describe, expect, test } from 'vitest';
import { followStoredConversation, useChatStore } from './stores/chatStore';
import { flush, type BridgeDouble } from './test/bridgeDouble';
import { mountChat, mountOverlay, resetChatWindows } from './test/chatWindows';

let bridge: BridgeDouble;
let endPrompt = () => {};

beforeEach(() => {
  bridge = resetChatWindows();
  bridge.on('send_prompt', () => new Promise<void>((resolve) => (endPrompt = resolve)));
});

/** One prompt of this window that runs a screenshot, which fails, and answers `answer`. */
async function turnWithFailedScreenshot(question: string, answer: string) {
  const conversation_id = useChatStore.getState().conversationId;
  await act(async () => {
    void useChatStore.getState().send(question, 'openai', 'gpt-4o');
    await flush();
  });
  act(() => {
    bridge.emit('agent:tool', { conversation_id, tool_name: 'capture_screenshot', status: 'running' });
    bridge.emit('agent:tool', { conversation_id, tool_name: 'capture_screenshot', status: 'error' });
  });
  await act(async () => {
    bridge.emit('chat:done', { conversation_id, full_content: answer });
    endPrompt();
    await flush();
  });
}

const row = (id: string, role: string, content: string) => ({ id, conversation_id: 'c', role, content, created_at: '' });
const laterTurn = [
  row('s1', 'user', 'Take a screenshot'),
  row('s2', 'assistant', 'The screenshot failed.'),
  row('s3', 'user', 'Copy hello'),
  row('s4', 'assistant', 'Copied 5 characters to clipboard.'),
];

// How the conversation on screen comes to end with a turn of another window.
const otherTurns: [string, () => Promise<void>][] = [
  [
    'a prompt the other window stored in this conversation',
    async () => {
      bridge.on('get_messages', () => laterTurn);
      await followStoredConversation(useChatStore.getState().conversationId, 'the other page');
    },
  ],
  [
    'a conversation opened or handed over',
    async () => {
      const chat = useChatStore.getState();
      chat.setConversationId('opened');
      chat.setMessages(laterTurn.map(({ id, role, content }) => ({ id, role, content })));
    },
  ],
];

describe.each([
  ['overlay', mountOverlay, () => document.querySelectorAll('[data-tool=capture_screenshot]').length],
  ['main chat view', mountChat, () => screen.queryAllByText('capture screenshot').length],
])('the tool steps in the %s', (_view, mount, screenshotSteps) => {
  test('stay with the answer of their own turn', async () => {
    await mount();
    await turnWithFailedScreenshot('Take a screenshot', 'The screenshot failed.');
    expect(await screen.findByText('The screenshot failed.')).toBeTruthy();
    expect(screenshotSteps()).toBe(1);
  });

  test.each(otherTurns)('are not shown with the answer of %s', async (_how, becomeOtherTurn) => {
    await mount();
    await turnWithFailedScreenshot('Take a screenshot', 'The screenshot failed.');
    await act(becomeOtherTurn);
    expect(await screen.findByText('Copied 5 characters to clipboard.')).toBeTruthy();
    expect(screenshotSteps()).toBe(0);
  });
});
