import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, expect, test } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { useChatStore } from '../../stores/chatStore';
import { defaultSettings, useSettingsStore } from '../../stores/settingsStore';
import { ChatView } from './ChatView';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  useSettingsStore.setState({ settings: { ...defaultSettings, default_provider: 'ollama' }, loaded: true, loading: false });
  useChatStore.getState().clear();
  useChatStore.getState().setConversationId('renamed');
  useChatStore.setState({ conversationTitle: 'Old title', messages: [{ id: 'u', role: 'user', content: 'Old title' }] });
});

// "+ New Chat" pressed while a title edit is open: the field loses the focus and saves, and the
// new chat is on screen before the rename has answered.
test('a rename answered after "+ New Chat" renames the old conversation and leaves the new one untitled', async () => {
  render(<ChatView />);
  fireEvent.click(screen.getByRole('heading', { name: 'Old title' }));
  const field = screen.getByLabelText('Conversation title');
  fireEvent.change(field, { target: { value: 'Renamed' } });
  const answer = bridge.hold('rename_conversation');
  act(() => {
    fireEvent.blur(field);
    fireEvent.click(screen.getByRole('button', { name: '+ New Chat' }));
  });
  expect(screen.queryByRole('heading', { name: 'Old title' })).toBeNull();
  await answer(null);
  await act(flush);
  expect(bridge.callsOf('rename_conversation')).toEqual([{ conversationId: 'renamed', title: 'Renamed' }]);
  expect(useChatStore.getState().conversationTitle).toBeNull();
  expect(screen.queryByRole('heading', { name: 'Renamed' })).toBeNull();
  expect(screen.queryByLabelText('Conversation title')).toBeNull();
});
