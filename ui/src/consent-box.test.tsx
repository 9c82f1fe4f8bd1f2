// The consent box in both windows shows the request's preview line by line: the first line says
// what the tool will do, each line under it (the text a paste types, its line ends written as
// escapes) is a line of its own, its spaces kept, so a text that runs as a command reads as one.
import { act, render } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { ChatView } from './main/chat/ChatView';
import { OverlayResponse } from './overlay/OverlayResponse';
import { useChatStore, type ConsentRequest } from './stores/chatStore';
import { defaultSettings, useSettingsStore } from './stores/settingsStore';
import { flush, installBridge } from './test/bridgeDouble';

beforeEach(() => {
  installBridge('main');
  useChatStore.getState().clear();
  useSettingsStore.setState({ settings: { ...defaultSettings, default_provider: 'ollama' }, loaded: true, loading: false });
});

const cases: { label: string; preview: string; action: string; lines: string[] }[] = [
  {
    label: 'a paste that ends in a line end',
    preview: 'Paste 11 chars into Terminal\ntouch FILE\\n',
    action: 'Paste 11 chars into Terminal',
    lines: ['touch FILE\\n'],
  },
  {
    label: 'a paste of several lines with kept spaces and escapes',
    preview: 'Paste 20 chars into xterm\ncd  /tmp\\r\\n\n\\t\\u001B[2J\\n\n\u2026 4 more chars not shown',
    action: 'Paste 20 chars into xterm',
    lines: ['cd  /tmp\\r\\n', '\\t\\u001B[2J\\n', '\u2026 4 more chars not shown'],
  },
  {
    label: 'a save over a file',
    preview: 'Replace notes.txt (17 bytes) in /home/ann/Desktop: the file there is overwritten',
    action: 'Replace notes.txt (17 bytes) in /home/ann/Desktop: the file there is overwritten',
    lines: [],
  },
];

const overlay = (request: ConsentRequest) =>
  render(
    <OverlayResponse
      messages={[{ id: 'u', role: 'user', content: 'do it' }]}
      streamingContent=""
      isStreaming
      error={null}
      consentRequest={request}
      onRetry={vi.fn()}
      onConsentRespond={vi.fn()}
    />,
  );

const mainChat = (request: ConsentRequest) => {
  useChatStore.setState({ messages: [{ id: 'u', role: 'user', content: 'do it' }], isStreaming: true, consentRequest: request });
  return render(<ChatView />);
};

describe.each([
  ['overlay', overlay],
  ['main chat view', mainChat],
])('the consent box in the %s', (_view, mount) => {
  test.each(cases)('$label', async ({ preview, action, lines }) => {
    await act(async () => {
      mount({ id: 7, toolName: 'paste_to_window', preview });
      await flush();
    });
    const box = document.querySelector('[data-view=consent] p');
    expect(box).not.toBeNull();
    const shown = Array.from(box!.querySelectorAll('[data-view=consent-line]')).map((line) => line.textContent);
    expect(shown).toEqual(lines);
    expect(box!.firstChild?.textContent).toBe(action);
    expect(box!.textContent).toBe(action + lines.join(''));
  });
});
