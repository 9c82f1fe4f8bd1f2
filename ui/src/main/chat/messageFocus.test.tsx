// The message box takes the keyboard focus when the program shows the main window, whatever held
// it before; the window taking the focus back by itself leaves it where the user had it.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { flush, installBridge } from '../../test/bridgeDouble';
import { useChatStore } from '../../stores/chatStore';
import { defaultSettings, useSettingsStore } from '../../stores/settingsStore';
import { ChatView } from './ChatView';
import { askMessageFocus, useMessageFocus } from './messageFocus';

let windowFocused = false;
beforeEach(() => {
  installBridge('main');
  useSettingsStore.setState({ settings: { ...defaultSettings, default_provider: 'ollama' }, loaded: true, loading: false });
  useChatStore.getState().clear();
  useMessageFocus.setState({ asked: false });
  windowFocused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => windowFocused);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The page's other focus holder: the title bar's "Close", pressed before the window was hidden.
function Page({ chat = true }: { chat?: boolean }) {
  return (
    <>
      <button type="button">Close</button>
      {chat && <ChatView />}
    </>
  );
}
const box = () => screen.getByLabelText('Message');
const close = () => screen.getByRole('button', { name: 'Close' });
const windowGainsFocus = () =>
  act(() => {
    windowFocused = true;
    window.dispatchEvent(new FocusEvent('focus'));
  });
const windowLosesFocus = () => {
  windowFocused = false;
};

test.each<[string, () => void, () => HTMLElement]>([
  [
    'a show of the hidden window',
    () => {
      act(askMessageFocus);
      windowGainsFocus();
    },
    box,
  ],
  [
    'a show while the window has the focus already',
    () => {
      windowFocused = true;
      act(askMessageFocus);
    },
    box,
  ],
  ['the window taking the focus back by itself', windowGainsFocus, close],
  [
    'the window taking the focus back after a show has ended',
    () => {
      act(askMessageFocus);
      windowGainsFocus();
      windowLosesFocus();
      act(() => close().focus());
      windowGainsFocus();
    },
    close,
  ],
])('%s', async (_name, steps, focused) => {
  render(<Page />);
  await act(flush);
  act(() => close().focus());
  steps();
  expect(document.activeElement).toBe(focused());
});

// A hand-over shown while another page was up switches to the chat page once the window is up.
test('a show before the chat page is drawn focuses the box when it comes', async () => {
  const { rerender } = render(<Page chat={false} />);
  act(askMessageFocus);
  windowGainsFocus();
  rerender(<Page />);
  await act(flush);
  expect(document.activeElement).toBe(box());
  expect(useMessageFocus.getState().asked).toBe(false);
});
