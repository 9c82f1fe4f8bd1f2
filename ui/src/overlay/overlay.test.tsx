import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { HandedStart } from '../bridge';
import { useChatStore, type ConsentRequest } from '../stores/chatStore';
import { resetHotkeyStatus } from '../stores/hotkeyStatus';
import { customStartState, useCustomProvidersStore } from '../stores/providers';
import { defaultSettings, startState, useSettingsStore } from '../stores/settingsStore';
import { flush, installBridge, type BridgeDouble } from '../test/bridgeDouble';
import type { AppSettings, UiMessage } from '../types';
import { expandText, pairMessages, toolLabel, consentTitle } from './conversation';
import { OverlayApp } from './OverlayApp';
import { OverlayInput, shortModelName, type OverlayInputProps } from './OverlayInput';
import { OverlayResponse } from './OverlayResponse';

let bridge: BridgeDouble;
const msg = (id: string, role: string, content: string): UiMessage => ({ id, role, content });

beforeEach(() => {
  bridge = installBridge('overlay');
  useChatStore.getState().clear();
  useSettingsStore.setState({ settings: defaultSettings, loaded: false, loading: false, saveError: null });
  useCustomProvidersStore.setState({ providers: [], loaded: false });
});

describe('conversation rules', () => {
  test('pairs questions with answers, placeholders for leading answers', () => {
    const pairs = pairMessages([
      msg('a', 'assistant', 'hi'),
      msg('u1', 'user', 'q1'),
      msg('u2', 'user', 'q2'),
      msg('r2', 'assistant', 'a2'),
    ]);
    expect(pairs.map((p) => [p.user.id, p.user.content, p.assistant?.id ?? null])).toEqual([
      ['orphan-0', '', 'a'],
      ['u1', 'q1', null],
      ['u2', 'q2', 'r2'],
    ]);
  });

  test('the expand text is compact JSON with members in order and non-ASCII as itself', () => {
    const text = expandText('c1', [msg('m1', 'user', 'Grüße "x"\n')], 'openai', 'gpt-4o');
    expect(text).toBe('{"conversationId":"c1","messages":[{"id":"m1","role":"user","content":"Grüße \\"x\\"\\n"}],"provider":"openai","model":"gpt-4o"}');
  });

  test.each([
    ['read_file', 'Reading file', 'File read requested'],
    ['get_system_info', 'Getting system info', 'Action requested'],
    ['mystery_tool', 'mystery_tool', 'Action requested'],
    ['constructor', 'constructor', 'Action requested'],
  ])('%s: step %j, consent %j', (tool, label, title) => {
    expect(toolLabel(tool)).toBe(label);
    expect(consentTitle(tool)).toBe(title);
  });

  test.each([
    ['the window "kde : bash — Konsole" (Konsole)', 'Pasting into the window "kde : bash — Konsole" (Konsole)',
      'Paste into the window "kde : bash — Konsole" (Konsole) requested'],
    ['', 'Pasting (no window to paste into)', 'Paste requested: no window to paste into'],
    [undefined, 'Pasting to active window', 'Paste to active window requested'],
  ])('a paste into %j: step %j, consent %j', (target, label, title) => {
    expect(toolLabel('paste_to_window', target)).toBe(label);
    expect(consentTitle('paste_to_window', target)).toBe(title);
    expect(toolLabel('save_file', target)).toBe('Saving file');
  });

  test.each([
    ['gpt-4o-mini', 'gpt-4o'],
    ['claude-opus-4-1-20250618', 'claude-opus'],
    ['o3', 'o3'],
  ])('short model name of %s is %s', (model, short) => expect(shortModelName(model)).toBe(short));
});

describe('OverlayInput', () => {
  // The field reads the custom providers and the stored keys when it mounts; their answers are
  // taken in before the test goes on.
  async function renderInput(over: Partial<OverlayInputProps> = {}) {
    const props: OverlayInputProps = {
      onSubmit: vi.fn(),
      disabled: false,
      isStreaming: false,
      onStop: vi.fn(),
      provider: 'openai',
      model: 'gpt-4o-mini',
      onProviderChange: vi.fn(),
      onModelChange: vi.fn(),
      keyMissing: false,
      keyMissingProvider: '',
      ...over,
    };
    await act(async () => {
      render(<OverlayInput {...props} />);
      await flush();
    });
    return { props, field: screen.getAllByRole('textbox', { name: 'Prompt' }).at(-1) as HTMLTextAreaElement };
  }

  test('Enter sends the trimmed text and empties the field; blank Enter sends nothing', async () => {
    const user = userEvent.setup();
    const { props, field } = await renderInput();
    await user.type(field, '   {Enter}');
    expect(props.onSubmit).not.toHaveBeenCalled();
    expect(field.value).toBe('   ');
    await user.clear(field);
    await user.type(field, '  line one{Shift>}{Enter}{/Shift}line two  {Enter}');
    expect(props.onSubmit).toHaveBeenCalledWith('line one\nline two');
    expect(field.value).toBe('');
  }, 20_000);

  test('while streaming the field is disabled, Enter sends nothing and Stop stops', async () => {
    const user = userEvent.setup();
    const { props, field } = await renderInput({ disabled: true, isStreaming: true });
    expect(field).toBeDisabled();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(props.onSubmit).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: /Stop/ }));
    expect(props.onStop).toHaveBeenCalled();
  });

  test('a missing key disables the field and names the provider', async () => {
    const { field } = await renderInput({ keyMissing: true, keyMissingProvider: 'OpenAI' });
    expect(field).toBeDisabled();
    expect(field).toHaveAttribute('placeholder', 'No API key for OpenAI');
    expect(screen.getByText(/in Settings, or select another model/)).toHaveTextContent(
      'Add an API key for OpenAI in Settings, or select another model',
    );
  });

  test('the pill names the provider by its first word, or by its id when unknown', async () => {
    await renderInput({ provider: 'lmstudio', model: 'qwen' });
    expect(screen.getByTitle('Select model')).toHaveTextContent('LM·qwen');
    await renderInput({ provider: 'nowhere', model: 'm' });
    expect(screen.getAllByTitle('Select model')[1]).toHaveTextContent('nowhere·m');
  });

  test('choosing a model saves provider then model; local providers without models say so', async () => {
    bridge.on('fetch_provider_models', ({ providerId }) =>
      providerId === 'ollama' ? ['llama3'] : Promise.reject('Connection refused — is the server running?'),
    );
    const user = userEvent.setup();
    const { props } = await renderInput();
    await user.click(screen.getByTitle('Select model'));
    await user.click(await screen.findByRole('button', { name: 'llama3' }));
    expect(props.onProviderChange).toHaveBeenCalledWith('ollama');
    expect(props.onModelChange).toHaveBeenCalledWith('llama3');
    expect(screen.queryByRole('button', { name: 'llama3' })).toBeNull();
    await user.click(screen.getByTitle('Select model'));
    expect(screen.getByRole('button', { name: 'gpt-4o-mini' })).toHaveAttribute('aria-current', 'true');
    expect(screen.getAllByText('Configure in Settings')).toHaveLength(1); // lmstudio
  });
});

describe('OverlayResponse', () => {
  const base = {
    streamingContent: '',
    isStreaming: false,
    error: null,
    consentRequest: null,
    onRetry: vi.fn(),
    onConsentRespond: vi.fn(),
  };

  test('a failed first question shows the error as text and a retry button', async () => {
    const onRetry = vi.fn();
    render(<OverlayResponse {...base} messages={[msg('u', 'user', 'why?')]} error="<b>HTTP 401</b>" onRetry={onRetry} />);
    expect(screen.getByRole('alert')).toHaveTextContent('<b>HTTP 401</b>');
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(onRetry).toHaveBeenCalled();
  });

  test('newest exchange first; the question under way sits above with the typing dots', () => {
    render(
      <OverlayResponse
        {...base}
        isStreaming
        messages={[msg('u1', 'user', 'first'), msg('a1', 'assistant', 'one'), msg('u2', 'user', 'second')]}
      />,
    );
    const questions = screen.getAllByText(/first|second/, { selector: '[data-role=question]' });
    expect(questions.map((q) => q.textContent)).toEqual(['second', 'first']);
    expect(screen.getByRole('status')).toBeInTheDocument();
  });

  test('a consent request is answered by Allow and Deny', async () => {
    const onConsentRespond = vi.fn();
    render(
      <OverlayResponse
        {...base}
        isStreaming
        messages={[msg('u', 'user', 'save it')]}
        consentRequest={{ id: 1, toolName: 'save_file', preview: 'Write notes.txt' }}
        onConsentRespond={onConsentRespond}
      />,
    );
    expect(screen.getByText('Save file requested')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Deny' }));
    await userEvent.click(screen.getByRole('button', { name: 'Allow' }));
    expect(onConsentRespond.mock.calls).toEqual([[false], [true]]);
  });

  test("a paste's heading and its running line name the window its box names", () => {
    const target = 'the window "notes.txt - Mousepad" (Mousepad)';
    render(
      <OverlayResponse
        {...base}
        isStreaming
        messages={[msg('u', 'user', 'paste it')]}
        toolSteps={[{ toolName: 'paste_to_window', status: 'running', target }]}
        consentRequest={{ id: 2, toolName: 'paste_to_window', preview: `Paste 2 chars into ${target}\nhi`, target }}
      />,
    );
    expect(screen.getByText(`Paste into ${target} requested`)).toBeInTheDocument();
    expect(screen.getByText(`Pasting into ${target}...`)).toBeInTheDocument();
  });
});

describe('OverlayApp', () => {
  const stored = (over: Partial<AppSettings>) => ({ ...defaultSettings, default_provider: 'ollama', ...over });

  async function renderApp(over: Partial<AppSettings> = {}) {
    bridge.on('get_settings', () => stored(over));
    bridge.on('plugin:window|inner_size', () => ({ width: 700, height: 72 }));
    bridge.on('plugin:window|outer_position', () => ({ x: 100, y: 300 }));
    bridge.on('plugin:window|scale_factor', () => 1);
    render(<OverlayApp />);
    await screen.findByTitle('Close overlay');
    // The readiness report is an effect of the first full render, which may run after the button
    // is in the document.
    await waitFor(() => expect(bridge.callsOf('overlay_ready')).toHaveLength(1));
  }

  test('start-up sizes, centres and then reports ready; width 0 skips the sizing', async () => {
    await renderApp({ overlay_width: 640 });
    const order = bridge.calls.map((c) => c.name).filter((n) => /set_size|center|overlay_ready/.test(n));
    expect(order.slice(0, 3)).toEqual(['plugin:window|set_size', 'plugin:window|center', 'overlay_ready']);
    expect(bridge.callsOf('plugin:window|set_size')[0]).toEqual({ value: { Logical: { width: 640, height: 72 } } });
  });

  test('width 0 keeps the manifest size', async () => {
    await renderApp({ overlay_width: 0 });
    expect(bridge.callsOf('plugin:window|center')).toHaveLength(0);
    expect(bridge.callsOf('overlay_ready')).toHaveLength(1);
  });

  test.each([
    [true, 0],
    [false, 1],
  ])('Escape with escape_clears_chat %s hides and leaves %i messages', async (clears, left) => {
    await renderApp({ escape_clears_chat: clears });
    act(() => useChatStore.setState({ messages: [msg('u', 'user', 'q')] }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(useChatStore.getState().messages).toHaveLength(left);
    expect(bridge.callsOf('plugin:window|hide')).toHaveLength(1);
  });

  test.each([
    ['dark', 'Switch to light', 'light', ['dark', 'overlay-dark']],
    ['light', 'Switch to glass', 'transparent', ['light', 'overlay-light']],
    ['transparent', 'Switch to dark', 'dark', ['dark', 'glass', 'overlay-transparent']],
    ['purple', 'Switch to dark', 'dark', ['dark', 'overlay-dark']],
  ])('overlay theme %s: button %j saves %s', async (theme, title, next, classes) => {
    await renderApp({ overlay_theme: theme });
    expect([...document.documentElement.classList].sort()).toEqual(classes);
    await userEvent.click(screen.getByTitle(title));
    expect((bridge.callsOf('save_settings').at(-1)?.settings as AppSettings).overlay_theme).toBe(next);
  });

  // The placeholder types itself out from nothing while the field is empty and unfocused, as
  // while an answer streams; a consent box below keeps it whole until it goes.
  test.each<[string, string, ConsentRequest | null]>([
    ['an answer streaming', '', null],
    ['a consent box up', 'Ask anything...', { id: 1, toolName: 'write_clipboard', preview: 'Write 2 chars' }],
  ])('with %s the prompt placeholder starts as %j', async (_name, shown, consentRequest) => {
    await renderApp();
    const field = screen.getByRole('textbox', { name: 'Prompt' });
    // Focused first so that the blur starts the typing afresh, whether or not the start-up's
    // focus timer has focused the field by now.
    act(() => field.focus());
    act(() => field.blur()); // as WebKit drops the focus of the field it disables
    act(() => useChatStore.setState({ messages: [msg('u', 'user', 'q')], isStreaming: true, consentRequest }));
    expect(field).toHaveAttribute('placeholder', shown);
  });

  test('Expand hands the finished messages over, shows the main window, then hides', async () => {
    await renderApp({ default_model: 'llama3' });
    const id = useChatStore.getState().conversationId;
    act(() =>
      useChatStore.setState({
        messages: [msg('u', 'user', 'q'), msg('a', 'assistant', 'answer')],
        isStreaming: true,
        streamingContent: 'not this',
      }),
    );
    await userEvent.click(await screen.findByTitle('Expand'));
    await waitFor(() => expect(bridge.callsOf('plugin:window|hide')).toHaveLength(1));
    const order = bridge.calls.map((c) => c.name).filter((n) => /expand|show_main|hide/.test(n));
    expect(order).toEqual(['set_expand_data', 'show_main_window', 'plugin:window|hide']);
    expect(JSON.parse(String(bridge.callsOf('set_expand_data')[0].data))).toEqual({
      conversationId: id,
      messages: [msg('u', 'user', 'q'), msg('a', 'assistant', 'answer')],
      provider: 'ollama',
      model: 'llama3',
    });
  });

  test('a failed show_main_window keeps the overlay', async () => {
    await renderApp();
    bridge.on('show_main_window', () => Promise.reject('main window not found'));
    await userEvent.click(screen.getByTitle('Open in main window'));
    await act(flush);
    expect(bridge.callsOf('plugin:window|hide')).toHaveLength(0);
  });

  // Each setting the overlay changes itself, as the overlay shows it.
  const REFUSED = 'Store error: cannot write /data/settings.json: No space left on device';
  test.each<[string, () => Promise<void> | void, () => unknown]>([
    ['look', () => userEvent.click(screen.getByTitle('Switch to light')), () => [...document.documentElement.classList].sort()],
    ['pin', () => userEvent.click(screen.getByTitle('Pin overlay on screen')), () => document.querySelector('button[aria-pressed]')?.getAttribute('aria-pressed')],
    [
      'model',
      async () => {
        await userEvent.click(screen.getByTitle('Select model'));
        await userEvent.click(document.querySelector('[data-view=model-list] button:not([aria-current])')!);
      },
      () => screen.getByTitle('Select model').textContent,
    ],
    [
      'width',
      () => {
        bridge.on('plugin:window|inner_size', () => ({ width: 820, height: 72 }));
        fireEvent.pointerUp(document.querySelector('[data-grip=right]')!, { pointerId: 1 });
      },
      () => useSettingsStore.getState().settings.overlay_width,
    ],
  ])('a refused %s change is told in the overlay, which shows the stored value again', async (_, change, shown) => {
    await renderApp();
    const before = shown();
    bridge.on('save_settings', () => Promise.reject(REFUSED));
    await change();
    expect(await screen.findByRole('alert')).toHaveTextContent(`Settings not saved: ${REFUSED}`);
    await waitFor(() => expect(shown()).toEqual(before));
    expect(bridge.callsOf('plugin:event|emit')).toEqual([]);

    await userEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('the refusal line goes when a later save goes through', async () => {
    await renderApp();
    bridge.on('save_settings', () => Promise.reject(REFUSED));
    await userEvent.click(screen.getByTitle('Pin overlay on screen'));
    await screen.findByRole('alert');
    bridge.on('save_settings', () => null);
    bridge.on('get_settings', () => stored({ overlay_pinned: true }));
    await userEvent.click(screen.getByTitle('Pin overlay on screen'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(screen.getByTitle('Unpin overlay')).toHaveAttribute('aria-pressed', 'true');
  });

  test('a usage count after the answer is added once by the standing listener', async () => {
    await renderApp();
    const id = useChatStore.getState().conversationId;
    act(() => useChatStore.setState({ messages: [msg('u', 'user', 'q'), msg('a', 'assistant', 'a')] }));
    act(() => bridge.emit('chat:usage', { conversation_id: id, input_tokens: 1200, output_tokens: 34 }));
    expect(useChatStore.getState().tokenUsage).toEqual({ input: 1200, output: 34 });
    expect(screen.getByText(/tokens$/)).toHaveAttribute('title', `${(1200).toLocaleString()} input / 34 output`);
    expect(bridge.callsOf('save_token_usage')).toHaveLength(0);
  });
});

// The overlay's window as the native side keeps it: a change takes effect as it arrives, reads
// answer what it is then, and every answer waits until the test gives the answers out. The window
// is centred about y = 336.
function slowWindow() {
  const state = { x: 610, y: 300, width: 700, height: 72 };
  // Where the display server has the pointer.
  const pointer = { x: 0, y: 336 };
  const waiting: (() => void)[] = [];
  const answerLater = (value: unknown) => new Promise((resolve) => waiting.push(() => resolve(value)));
  const logical = (args: Record<string, unknown>) => (args.value as { Logical: { width: number; height: number } }).Logical;
  bridge.on('plugin:window|outer_position', () => answerLater({ x: state.x, y: state.y }));
  bridge.on('plugin:window|inner_size', () => answerLater({ width: state.width, height: state.height }));
  bridge.on('plugin:window|scale_factor', () => answerLater(1));
  bridge.on('plugin:window|cursor_position', () => answerLater({ ...pointer }));
  bridge.on('plugin:window|set_size', (args) => {
    Object.assign(state, logical(args));
    return answerLater(null);
  });
  bridge.on('plugin:window|set_position', (args) => {
    Object.assign(state, (args.value as { Physical: { x: number; y: number } }).Physical);
    return answerLater(null);
  });
  bridge.on('plugin:window|center', () => {
    state.y = 336 - state.height / 2;
    return answerLater(null);
  });
  return {
    state,
    pointer,
    waiting: () => waiting.length,
    /** Gives out the answers waiting now (not those their callers then ask for). */
    answerWaiting: () =>
      act(async () => {
        waiting.splice(0).forEach((give) => give());
        await flush();
      }),
    /** Gives out every answer, those asked after pending promise callbacks and answers too. */
    answerAll: () =>
      act(async () => {
        await flush();
        while (waiting.length) {
          waiting.splice(0).forEach((give) => give());
          await flush();
        }
      }),
  };
}

// The overlay's first document came with its settings, the hotkey's status, the custom providers
// and whether the default provider's key is stored: the first render is the whole frame, saying
// what it has to say, and the window is sized, centred and shown without waiting for an answer.
describe('OverlayApp with what came with the document', () => {
  function handOver(start: HandedStart) {
    window.__PIMVORRA_START__ = start;
    useSettingsStore.setState({ ...startState(), loading: false, saveError: null });
    useCustomProvidersStore.setState(customStartState());
    resetHotkeyStatus();
  }
  afterEach(() => {
    cleanup();
    delete window.__PIMVORRA_START__;
    resetHotkeyStatus();
  });
  const active = { active: true, hotkey: 'Alt+Space', taken: false, error: '' };
  const settings = (over: Partial<AppSettings>) => ({ ...defaultSettings, default_provider: 'ollama', ...over });

  test.each<[string, HandedStart, () => HTMLElement]>([
    [
      'no hotkey active',
      { settings: settings({}), hotkey_status: { ...active, active: false, taken: true }, custom_providers: [] },
      () => screen.getByText(/No hotkey is active: Alt\+Space is taken by another program/),
    ],
    [
      'no key for the default provider',
      { settings: settings({ default_provider: 'openai' }), hotkey_status: active, custom_providers: [], api_key: { provider: 'openai', stored: false } },
      () => screen.getByPlaceholderText('No API key for OpenAI'),
    ],
    [
      'no key for a custom default provider',
      {
        settings: settings({ default_provider: 'mine' }),
        hotkey_status: active,
        custom_providers: [{ id: 'mine', name: 'Mine', base_url: 'http://127.0.0.1:1/v1', requires_key: true }],
        api_key: { provider: 'mine', stored: false },
      },
      () => screen.getByPlaceholderText('No API key for Mine'),
    ],
    [
      'the light look',
      { settings: settings({ overlay_theme: 'light' }), hotkey_status: active, custom_providers: [] },
      () => screen.getByTitle('Switch to glass'),
    ],
  ])('%s: on the first render, and the report waits for no answer', async (_, start, shown) => {
    handOver(start);
    const sized = bridge.hold('plugin:window|set_size');
    bridge.on('has_api_key', () => new Promise(() => {}));
    render(<OverlayApp />);
    expect(shown()).toBeInTheDocument();
    expect(document.querySelector('[data-view=overlay-loading]')).toBeNull();
    expect(document.documentElement.classList.contains(`overlay-${start.settings?.overlay_theme ?? 'dark'}`)).toBe(true);
    await waitFor(() => expect(bridge.callsOf('overlay_ready')).toHaveLength(1));
    const names = bridge.calls.map((c) => c.name);
    for (const asked of ['get_settings', 'get_hotkey_status', 'list_custom_providers']) expect(names).not.toContain(asked);
    expect(names.filter((n) => /set_overlay_effect|set_size|center|overlay_ready/.test(n))).toEqual([
      'set_overlay_effect',
      'plugin:window|set_size',
      'plugin:window|center',
      'overlay_ready',
    ]);
    await sized(null);
  });
});

describe('OverlayApp window geometry', () => {
  let contentHeight = 60;
  let observed: ResizeObserverCallback[] = [];
  beforeEach(() => {
    contentHeight = 60;
    observed = [];
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { height: this.dataset.view === 'overlay-content' ? contentHeight : 0 } as DOMRect;
    });
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: ResizeObserverCallback) {
          observed.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    return () => {
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    };
  });
  const nextFrame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
  const contentResized = async (height: number) => {
    contentHeight = height;
    act(() => observed.forEach((callback) => callback([], {} as ResizeObserver)));
    await nextFrame();
  };

  async function renderWindow() {
    const win = slowWindow();
    bridge.on('get_settings', () => ({ ...defaultSettings, default_provider: 'ollama' }));
    render(<OverlayApp />);
    for (let i = 0; i < 50 && !screen.queryByTitle('Close overlay'); i++) await win.answerAll();
    await waitFor(() => expect(bridge.callsOf('overlay_ready')).toHaveLength(1));
    await win.answerAll();
    expect(win.state).toEqual({ x: 610, y: 300, width: 700, height: 72 });
    return win;
  }

  // A frame taller than the minimum (the line that says no hotkey is active): the window is sized
  // to it and centred before the report, so nothing reads or moves the window while the window
  // manager takes it on (a read then found it where it was before the centring).
  test('a frame taller than the minimum is shown at its height, centred, and nothing moves it after the report', async () => {
    contentHeight = 100;
    const win = slowWindow();
    bridge.on('get_settings', () => ({ ...defaultSettings, default_provider: 'ollama' }));
    render(<OverlayApp />);
    for (let i = 0; i < 50 && bridge.callsOf('overlay_ready').length === 0; i++) await win.answerAll();
    await win.answerAll();
    await nextFrame();
    await win.answerAll();
    expect(win.state).toEqual({ x: 610, y: 284, width: 700, height: 104 });
    const windowCalls = bridge.calls.map((c) => c.name).filter((n) => n.startsWith('plugin:window|'));
    expect(windowCalls).toEqual(['plugin:window|set_size', 'plugin:window|center']);
  });

  test('growth that overlaps a measurement still waiting for the window shifts the top once', async () => {
    const win = await renderWindow();
    // The first growth has moved the window, and waits for the answer to that move, when the
    // content grows again.
    await contentResized(100);
    while (bridge.callsOf('plugin:window|set_position').length === 0) await win.answerWaiting();
    expect(win.state.y).toBe(300 - 16);
    await contentResized(200);
    await win.answerAll();
    // Grown about its centre (336): 204 high from 234.
    expect(win.state).toEqual({ x: 610, y: 234, width: 700, height: 204 });
    await contentResized(60);
    await win.answerAll();
    expect(win.state).toEqual({ x: 610, y: 300, width: 700, height: 72 });
  });

  // WebKitGTK zooms the page by the desktop's font resolution: the content's CSS pixels are drawn
  // larger than window pixels, and the window is as tall as the page is drawn, its limits
  // included (at 100 dpi, a window sized to the CSS height cut the action bar off the bottom).
  test.each([
    ['96 dpi', 720, 200, 204],
    ['100 dpi', 691.2, 200, 213],
    ['120 dpi', 576, 200, 255],
    ['100 dpi, a long answer', 691.2, 668, 700],
    ['100 dpi, above the cap', 691.2, 800, 750],
  ])('at %s the window is as tall as the content is drawn', async (_, viewportWidth, cssHeight, windowHeight) => {
    const win = await renderWindow();
    vi.spyOn(window, 'outerWidth', 'get').mockReturnValue(720);
    vi.spyOn(window, 'outerHeight', 'get').mockReturnValue(720);
    vi.stubGlobal('visualViewport', { width: viewportWidth, height: viewportWidth });
    await contentResized(cssHeight);
    await win.answerAll();
    expect(win.state.height).toBe(windowHeight);
  });

  // While the window takes a new width its outer size leads the viewport's: the zoom read before
  // stands, so the height does not jump by the widths' ratio (800/720 once grew it by 9 px).
  test('a window between two widths keeps the zoom it had', async () => {
    const win = await renderWindow();
    vi.spyOn(window, 'outerWidth', 'get').mockReturnValue(720);
    vi.spyOn(window, 'outerHeight', 'get').mockReturnValue(720);
    vi.stubGlobal('visualViewport', { width: 691.2, height: 691.2 });
    await contentResized(200);
    await win.answerAll();
    expect(win.state.height).toBe(213);
    vi.spyOn(window, 'outerWidth', 'get').mockReturnValue(800);
    await contentResized(240);
    await win.answerAll();
    expect(win.state.height).toBe(255);
  });

  // A native preview flag that every show sets and every end clears, as the native side keeps it.
  function previewFlag() {
    const flag = { on: false, shows: 0 };
    bridge.on('show_overlay_preview', () => {
      flag.on = true;
      flag.shows += 1;
      return null;
    });
    bridge.on('end_overlay_preview', () => {
      flag.on = false;
      return null;
    });
    return flag;
  }

  type Step = 'press' | 'answer' | 'release' | 'cancel' | 'lose capture';
  test.each<[string, Step[]]>([
    ['a release before the window has answered the press', ['press', 'release', 'answer']],
    ['a cancel before the window has answered the press', ['press', 'cancel', 'answer']],
    ['a cancel during the resize', ['press', 'answer', 'cancel']],
    ['a lost capture during the resize', ['press', 'answer', 'lose capture']],
    ['a release and then the lost capture', ['press', 'answer', 'release', 'lose capture']],
  ])('%s ends the preview and the resize, and saves the width once', async (_, steps) => {
    const win = await renderWindow();
    const flag = previewFlag();
    const grip = document.querySelector('[data-grip=right]') as HTMLElement;
    const savesBefore = bridge.callsOf('save_settings').length;
    for (const step of steps) {
      if (step === 'press') fireEvent.pointerDown(grip, { pointerId: 1, screenX: 800 });
      if (step === 'answer') await win.answerAll();
      if (step === 'release') fireEvent.pointerUp(grip, { pointerId: 1, screenX: 800 });
      if (step === 'cancel') fireEvent.pointerCancel(grip, { pointerId: 1 });
      if (step === 'lose capture') fireEvent.lostPointerCapture(grip, { pointerId: 1 });
    }
    await win.answerAll();
    expect(flag.on).toBe(false);
    expect(bridge.callsOf('save_settings').length - savesBefore).toBe(1);
    // Hovering the edge afterwards resizes nothing, and the content sizing runs again.
    const sizes = bridge.callsOf('plugin:window|set_size').length;
    fireEvent.pointerMove(grip, { pointerId: 1, screenX: 900 });
    await nextFrame();
    await win.answerAll();
    expect(bridge.callsOf('plugin:window|set_size')).toHaveLength(sizes);
    await contentResized(200);
    await win.answerAll();
    expect(win.state.height).toBe(204);
  });

  // The pointer goes to `x`; the grip sees it there as the engine reports it: right within the
  // window, but on the screen counted from where the window was before its last move.
  function movePointer(win: ReturnType<typeof slowWindow>, grip: HTMLElement, x: number, before: number) {
    win.pointer.x = x;
    fireEvent.pointerMove(grip, { pointerId: 1, clientX: x - win.state.x, screenX: x - win.state.x + before });
  }

  test('a drag of the left grip moves the left edge with the pointer and keeps the right edge, previewing until its release', async () => {
    const win = await renderWindow();
    const flag = previewFlag();
    const grip = document.querySelector('[data-grip=left]') as HTMLElement;
    win.pointer.x = 612;
    fireEvent.pointerDown(grip, { pointerId: 1, clientX: 2, screenX: 612 });
    await win.answerAll();
    expect(flag).toEqual({ on: true, shows: 1 });
    // Out, further out, back in, past the widest and past the narrowest; the right edge is at 1310.
    let before = win.state.x;
    for (const [x, left] of [
      [560, 558],
      [530, 528],
      [600, 598],
      [200, 410],
      [1000, 810],
      [540, 538],
    ]) {
      const was = win.state.x;
      movePointer(win, grip, x, before);
      before = was;
      await nextFrame();
      await win.answerAll();
      expect(win.state).toMatchObject({ x: left, width: 1310 - left });
    }
    fireEvent.pointerUp(grip, { pointerId: 1 });
    await win.answerAll();
    expect(flag.on).toBe(false);
    expect((bridge.callsOf('save_settings').at(-1)?.settings as AppSettings).overlay_width).toBe(772);
  });

  // The press's place in the page is in page pixels, which the font resolution's zoom draws
  // larger: at 100 dpi a press near the right edge is 28 window pixels further right than its
  // page pixels say, and the edge once jumped by that much at the first move.
  test('at 100 dpi a drag of the right grip takes the right edge with the pointer', async () => {
    const win = await renderWindow();
    vi.spyOn(window, 'outerWidth', 'get').mockReturnValue(700);
    vi.spyOn(window, 'outerHeight', 'get').mockReturnValue(700);
    vi.stubGlobal('visualViewport', { width: 672, height: 672 });
    const grip = document.querySelector('[data-grip=right]') as HTMLElement;
    win.pointer.x = 1308;
    fireEvent.pointerDown(grip, { pointerId: 1, clientX: 670.08, screenX: 1308 });
    await win.answerAll();
    win.pointer.x = 1358;
    fireEvent.pointerMove(grip, { pointerId: 1, clientX: 718.08, screenX: 1358 });
    await nextFrame();
    await win.answerAll();
    expect(win.state).toMatchObject({ x: 610, width: 750 });
    fireEvent.pointerUp(grip, { pointerId: 1 });
    await win.answerAll();
  });

  // The last moves before a release: one whose frame has not come yet, one whose step still waits
  // for the pointer when the pointer moves on. Either way the release takes the left edge to the
  // pointer, keeps the right edge, and stores that width: a drag counts to its last pixel.
  test.each([
    ['before the move has had its frame', false],
    ['while the move still waits for the pointer', true],
  ])('a release %s takes the edge to the pointer and stores that width', async (_, framed) => {
    const win = await renderWindow();
    const grip = document.querySelector('[data-grip=left]') as HTMLElement;
    win.pointer.x = 612;
    fireEvent.pointerDown(grip, { pointerId: 1, clientX: 2, screenX: 612 });
    await win.answerAll();
    movePointer(win, grip, 560, 610);
    if (framed) {
      await nextFrame();
      expect(bridge.callsOf('plugin:window|cursor_position')).toHaveLength(1);
      movePointer(win, grip, 540, 610);
    }
    fireEvent.pointerUp(grip, { pointerId: 1 });
    await win.answerAll();
    const left = framed ? 538 : 558;
    expect(win.state).toMatchObject({ x: left, width: 1310 - left });
    const saved = (bridge.callsOf('save_settings').at(-1)?.settings as AppSettings).overlay_width;
    expect(saved).toBe(1310 - left);
  });
});
