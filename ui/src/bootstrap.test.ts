import { beforeEach, describe, expect, test, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from './test/bridgeDouble';
import { attachLogEcho, forwardConsole, handleCopy, installConsoleForwarding, stripEscapes } from './bootstrap';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge();
});

function fakeConsole() {
  const printed: [string, unknown[]][] = [];
  const c = {} as Console;
  for (const m of ['log', 'debug', 'info', 'warn', 'error'] as const)
    (c as unknown as Record<string, unknown>)[m] = (...args: unknown[]) => printed.push([m, args]);
  return { c, printed };
}

describe('console forwarding', () => {
  test.each([
    ['a text and an object', 'error', ['failed:', { code: 7 }], 5, 'failed: {"code":7}'],
    ['a text alone', 'log', ['trace line'], 1, 'trace line'],
    ['an Error, as its JSON text', 'error', ['failed:', new Error('boom')], 5, 'failed: {}'],
    ['numbers, null, a list and a quoted text', 'warn', [1, null, [2, 'x'], '"q"'], 4, '1 null [2,"x"] "q"'],
    ['values with no JSON form', 'info', ['a', undefined, 'b'], 3, 'a undefined b'],
  ] as const)('%s go out as one line at the mapped level', async (_, method, args, level, line) => {
    const { c, printed } = fakeConsole();
    installConsoleForwarding(c);
    c[method](...args);
    await flush();
    expect(printed).toEqual([[method, args]]);
    expect(bridge.callsOf('plugin:log|log').map((a) => [a.level, a.message])).toEqual([[level, line]]);
  });

  test('page records, framework records and lines logged during a forward are printed only', async () => {
    const { c, printed } = fakeConsole();
    forwardConsole('info', 3, c);
    // Echoes of records as the native side writes them, under the targets its framework uses.
    const echoes = [
      '[2026-01-01][10:00:00][INFO][webview:page] echoed',
      '[2026-01-01][10:00:00][WARN][pimvorra_lib::framework::store] Ignoring unreadable store file /x',
      '[2026-01-01][10:00:00][DEBUG][pimvorra_lib::page] Asset `/x` not found; fallback to index.html',
      '[2026-01-01][10:00:00][DEBUG][pimvorra_lib::tray] No StatusNotifier host: showing an XEmbed tray icon',
      '[2026-01-01][10:00:00][ERROR][pimvorra_gtk] a window-system error',
    ];
    for (const line of echoes) c.info(line);
    c.info('first');
    c.info('during the first');
    await flush();
    expect(printed).toHaveLength(echoes.length + 2);
    expect(bridge.callsOf('plugin:log|log').map((a) => a.message)).toEqual(['first']);
  });

  test('a cyclic object does not break the console call', async () => {
    const { c } = fakeConsole();
    forwardConsole('warn', 4, c);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(() => c.warn('cycle', cyclic)).not.toThrow();
    await flush();
    expect(bridge.callsOf('plugin:log|log')[0].message).toBe('cycle [object Object]');
  });

  test.each([
    ['a record of the program', 3, '[2026-01-01][10:00:00][INFO][pimvorra_lib] PimVorra v1.1.0 starting'],
    ['a page record without a location', 3, '[2026-01-01][10:00:00][INFO][webview] from a page'],
    ['a record of the prompt pipeline', 5, '[2026-01-01][10:00:00][ERROR][pimvorra_lib::commands::chat] failed'],
  ])('%s echoed into the console is printed and not sent back', async (_, level, message) => {
    const { c, printed } = fakeConsole();
    const saved = { ...console };
    Object.assign(console, c);
    try {
      installConsoleForwarding(console);
      await attachLogEcho();
      bridge.emit('log://log', { level, message });
      await flush();
      // A line of the page's own after it is forwarded as before.
      console.info('own line');
      await flush();
    } finally {
      Object.assign(console, saved);
    }
    expect(printed.map(([, args]) => args[0])).toEqual([message, 'own line']);
    expect(bridge.callsOf('plugin:log|log').map((a) => a.message)).toEqual(['own line']);
  });

  test('native records are printed at their level without terminal escapes', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    await attachLogEcho();
    bridge.emit('log://log', { level: 3, message: '\u001b[32m[INFO]\u001b[0m[pimvorra_lib] up' });
    expect(info).toHaveBeenCalledWith('[INFO][pimvorra_lib] up');
    info.mockRestore();
    expect(stripEscapes('a\u001b[1;31mb')).toBe('ab');
  });
});

describe('handleCopy', () => {
  function copyEvent() {
    const data = new Map<string, string>();
    const event = new Event('copy', { cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, 'clipboardData', {
      value: { setData: (t: string, v: string) => data.set(t, v) },
    });
    return { event, data };
  }

  test('puts text and HTML without inline colours on the clipboard', () => {
    document.body.innerHTML =
      '<div id="c"><pre style="background: red; margin: 1px"><span style="color: blue" class="k">let</span> x</pre></div>';
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('c')!);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    const { event, data } = copyEvent();
    handleCopy(event);
    expect(event.defaultPrevented).toBe(true);
    expect(data.get('text/plain')).toBe('let x');
    expect(data.get('text/html')).toBe('<pre style="margin: 1px;"><span class="k">let</span> x</pre>');
  });

  test('a collapsed selection leaves the webview its own copy', () => {
    document.getSelection()!.removeAllRanges();
    const { event, data } = copyEvent();
    handleCopy(event);
    expect(event.defaultPrevented).toBe(false);
    expect(data.size).toBe(0);
  });
});
