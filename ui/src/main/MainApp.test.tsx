import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../test/bridgeDouble';
import { useChatStore } from '../stores/chatStore';
import { defaultSettings, useSettingsStore } from '../stores/settingsStore';
import { takeExpandData } from './MainApp';
import { UpdateBanner } from './UpdateBanner';
import { useWindowZoom } from './useWindowZoom';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  useSettingsStore.setState({ settings: { ...defaultSettings }, loaded: true, loading: false });
  localStorage.clear();
});

describe('hand-over intake', () => {
  it('puts the conversation into the chat store, saves the defaults and shows the chat page', async () => {
    const messages = [
      { id: 'u1', role: 'user', content: 'x'.repeat(51) },
      { id: 'a1', role: 'assistant', content: 'answer' },
    ];
    let slot: string | null = JSON.stringify({ conversationId: 'c9', messages, provider: 'ollama', model: 'llama3' });
    bridge.on('get_expand_data', () => {
      const taken = slot;
      slot = null;
      return taken;
    });
    bridge.on('get_usage_by_conversation', () => [{ input_tokens: 3, output_tokens: 4 }]);
    const showChat = vi.fn();
    await takeExpandData(showChat);
    await flush();
    const chat = useChatStore.getState();
    expect(chat.conversationId).toBe('c9');
    expect(chat.conversationTitle).toBe('x'.repeat(50) + '…');
    expect(chat.messages).toEqual(messages);
    expect(chat.tokenUsage).toEqual({ input: 3, output: 4 });
    expect(useSettingsStore.getState().settings).toMatchObject({ default_provider: 'ollama', default_model: 'llama3' });
    expect(showChat).toHaveBeenCalledOnce();
    await takeExpandData(showChat); // the slot was emptied by the first read
    expect(showChat).toHaveBeenCalledOnce();
  });

  it.each([['not json'], [JSON.stringify({ conversationId: 'c', messages: [] })]])('drops %s without changes', async (text) => {
    const before = useChatStore.getState().conversationId;
    bridge.on('get_expand_data', () => text);
    const showChat = vi.fn();
    await takeExpandData(showChat);
    expect(useChatStore.getState().conversationId).toBe(before);
    expect(bridge.callsOf('save_settings')).toEqual([]);
    expect(showChat).not.toHaveBeenCalled();
  });
});

function ZoomProbe() {
  useWindowZoom();
  return <input aria-label="field" />;
}

describe('zoom keys', () => {
  it('applies the stored factor, steps within the limits and stores the short text', () => {
    localStorage.setItem('pimvorra-zoom', '1.4');
    render(<ZoomProbe />);
    const zooms = () => bridge.callsOf('plugin:webview|set_webview_zoom').map((a) => a.value);
    expect(zooms()).toEqual([1.4]);
    const field = screen.getByLabelText('field');
    for (let i = 0; i < 2; i++) fireEvent.keyDown(field, { key: '=', ctrlKey: true });
    expect(zooms()).toEqual([1.4, 1.5, 1.5]);
    expect(localStorage.getItem('pimvorra-zoom')).toBe('1.5');
    const typed = fireEvent.keyDown(field, { key: '0', ctrlKey: true });
    expect(typed).toBe(false); // the default action (typing) was suppressed
    expect(localStorage.getItem('pimvorra-zoom')).toBe('1');
    fireEvent.keyDown(field, { key: '-', ctrlKey: true, altKey: true });
    expect(zooms()).toHaveLength(4);
  });
});

describe('update banner', () => {
  const offer = { version: '1.2.0', body: 'Faster <b>start</b>', date: null };

  it('downloads with progress and restarts', async () => {
    bridge.on('plugin:updater|check', () => ({ rid: 7, version: '1.2.0' }));
    let release!: () => void;
    bridge.on('plugin:updater|download_and_install', (args) => {
      bridge.emit('updater://progress', { onEvent: args.onEvent, event: 'Started', data: { contentLength: 200 } });
      bridge.emit('updater://progress', { onEvent: args.onEvent, event: 'Progress', data: { chunkLength: 50 } });
      bridge.emit('updater://progress', { onEvent: 999, event: 'Progress', data: { chunkLength: 50 } });
      return new Promise<void>((r) => (release = r));
    });
    render(<UpdateBanner update={offer} onDismiss={() => {}} />);
    expect(screen.getByRole('status')).toHaveTextContent('PimVorra v1.2.0 is available — Faster <b>start</b>');
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    await waitFor(() => expect(screen.getByRole('status')).toHaveTextContent('Downloading v1.2.0… 25%'));
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByTestId('update-progress').style.width).toBe('25%');
    expect(bridge.callsOf('plugin:updater|download_and_install')[0].rid).toBe(7);
    release();
    await waitFor(() => expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1));
  });

  it('shows the offer again after a failed install', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.on('plugin:updater|check', () => ({ rid: 1, version: '1.2.0' }));
    bridge.on('plugin:updater|download_and_install', () => Promise.reject('signature mismatch'));
    render(<UpdateBanner update={offer} onDismiss={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    await waitFor(() => expect(console.error).toHaveBeenCalled());
    expect(screen.getByRole('button', { name: 'Update Now' })).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Update install failed:', 'signature mismatch');
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0);
  });
});
