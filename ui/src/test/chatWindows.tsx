// The two chat views on a fresh bridge, as the tests of what both windows show set them up: the
// overlay's bridge, empty chat and provider stores, the settings with Ollama as the provider, and
// the window plugin's geometry.
import { act, render, screen } from '@testing-library/react';
import { ChatView } from '../main/chat/ChatView';
import { OverlayApp } from '../overlay/OverlayApp';
import { useChatStore } from '../stores/chatStore';
import { useCustomProvidersStore } from '../stores/providers';
import { defaultSettings, useSettingsStore } from '../stores/settingsStore';
import { flush, installBridge, type BridgeDouble } from './bridgeDouble';

export function resetChatWindows(): BridgeDouble {
  const bridge = installBridge('overlay');
  useChatStore.getState().clear();
  useSettingsStore.setState({ settings: { ...defaultSettings, default_provider: 'ollama' }, loaded: true, loading: false });
  useCustomProvidersStore.setState({ providers: [], loaded: false });
  bridge.on('get_settings', () => useSettingsStore.getState().settings);
  bridge.on('plugin:window|inner_size', () => ({ width: 700, height: 72 }));
  bridge.on('plugin:window|outer_position', () => ({ x: 100, y: 300 }));
  bridge.on('plugin:window|scale_factor', () => 1);
  return bridge;
}

export async function mountOverlay() {
  await act(async () => {
    render(<OverlayApp />);
    await flush();
  });
  await screen.findByTitle('Close overlay');
}

export async function mountChat() {
  await act(async () => {
    render(<ChatView />);
    await flush();
  });
}
