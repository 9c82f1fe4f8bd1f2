// A press on a button that goes away with what it answers (Clear under the overlay's answer, Allow
// or Deny in the main window's consent box) leaves the keyboard focus in the window's text field,
// not on nothing, so the keys the user types next are not lost.
import { act, render, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import userEvent from '@testing-library/user-event';
import { beforeEach, expect, test } from 'vitest';
import { ChatView } from './main/chat/ChatView';
import { OverlayApp } from './overlay/OverlayApp';
import { useChatStore } from './stores/chatStore';
import { flush } from './test/bridgeDouble';
import { resetChatWindows } from './test/chatWindows';

beforeEach(() => {
  resetChatWindows();
});

const answered = () =>
  useChatStore.setState({
    messages: [
      { id: 'q', role: 'user', content: 'A question' },
      { id: 'a', role: 'assistant', content: 'An answer' },
    ],
  });
const consentAsked = () =>
  useChatStore.setState({
    messages: [{ id: 'q', role: 'user', content: 'Copy hello' }],
    isStreaming: true,
    consentRequest: { id: 3, toolName: 'write_clipboard', preview: 'Write 5 characters' },
  });

const cases: { name: string; view: () => ReactElement; shown: () => void; button: string; field: string }[] = [
  { name: 'Clear under an overlay answer', view: () => <OverlayApp />, shown: answered, button: 'Clear', field: 'Prompt' },
  { name: 'Allow in the main chat', view: () => <ChatView />, shown: consentAsked, button: 'Allow', field: 'Message' },
  { name: 'Deny in the main chat', view: () => <ChatView />, shown: consentAsked, button: 'Deny', field: 'Message' },
];

test.each(cases)('$name leaves the focus in the text field', async ({ view, shown, button, field }) => {
  const user = userEvent.setup();
  await act(async () => {
    render(view());
    await flush();
  });
  act(shown);
  const pressed = await screen.findByRole('button', { name: button });
  await user.click(pressed);
  await act(flush);
  expect(pressed.isConnected).toBe(false);
  await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText(field)));
  await user.keyboard('next');
  expect((screen.getByLabelText(field) as HTMLTextAreaElement).value).toBe('next');
});
