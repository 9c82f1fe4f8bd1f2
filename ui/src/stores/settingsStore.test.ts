import { renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { HandedStart } from '../bridge';
import { flush, installBridge, type BridgeDouble } from '../test/bridgeDouble';
import type { AppSettings } from '../types';
import { followHotkeyStatus, resetHotkeyStatus, useHotkeyStatusStore } from './hotkeyStatus';
import {
  customStartState,
  useKeyMissing,
  useJoinedCatalogue,
  useCustomProvidersStore,
  providerCatalogue,
} from './providers';
import { defaultSettings, startState, useSettingsStore } from './settingsStore';
import { useAppTheme } from './theme';

let bridge: BridgeDouble;
const stored: AppSettings = { ...defaultSettings, default_provider: 'openai', default_model: 'gpt-4o-mini' };

beforeEach(() => {
  bridge = installBridge('main');
  useSettingsStore.setState({ settings: defaultSettings, loaded: false, loading: false, saveError: null });
  useCustomProvidersStore.setState({ providers: [], loaded: false });
  document.documentElement.className = '';
});

// The overlay's first document comes with the answers its first show needs; each store starts
// with its part and asks nothing, and without it asks once (a reloaded page, a failed read).
describe('what came with the document', () => {
  const handed: Required<HandedStart> = {
    settings: stored,
    hotkey_status: { active: false, hotkey: 'Alt+Space', taken: true, error: 'taken' },
    custom_providers: [{ id: 'mine', name: 'Mine', base_url: 'http://127.0.0.1:1/v1', requires_key: true }],
    api_key: { provider: 'openai', stored: false },
  };
  test.each([
    ['everything', handed, 0],
    ['nothing', {}, 1],
  ])('%s handed over: the stores start loaded with it and ask %i times', async (_, start, asks) => {
    window.__PIMVORRA_START__ = start;
    try {
      useSettingsStore.setState(startState());
      useCustomProvidersStore.setState(customStartState());
      resetHotkeyStatus();
      expect(useSettingsStore.getState().loaded).toBe(asks === 0);
      expect(useHotkeyStatusStore.getState().known).toBe(asks === 0);
      expect(useCustomProvidersStore.getState().loaded).toBe(asks === 0);
      bridge.on('get_settings', () => ({ ...stored, default_model: 'asked' }));
      bridge.on('get_hotkey_status', () => ({ active: true, hotkey: 'Alt+Space', taken: false, error: '' }));
      bridge.on('list_custom_providers', () => []);
      await useSettingsStore.getState().load();
      await followHotkeyStatus();
      await useCustomProvidersStore.getState().load();
      for (const command of ['get_settings', 'get_hotkey_status', 'list_custom_providers'])
        expect(bridge.callsOf(command), command).toHaveLength(asks);
      expect(useSettingsStore.getState().settings.default_model).toBe(asks ? 'asked' : 'gpt-4o-mini');
      expect(useHotkeyStatusStore.getState().status?.active).toBe(asks === 1);
      expect(useCustomProvidersStore.getState().providers).toHaveLength(1 - asks);
      // A change after the hand-over still comes in.
      bridge.emit('hotkey:status', { active: true, hotkey: 'Ctrl+K', taken: false, error: '' });
      expect(useHotkeyStatusStore.getState().status?.hotkey).toBe('Ctrl+K');
    } finally {
      delete window.__PIMVORRA_START__;
      resetHotkeyStatus();
    }
  });

  test.each([
    ['the handed provider without its key', 'openai', false, true],
    ['the handed provider with its key', 'openai', true, false],
    ['another provider', 'anthropic', false, null],
  ])('%s: the first render says key missing %s', (_, provider, storedKey, first) => {
    window.__PIMVORRA_START__ = { api_key: { provider: 'openai', stored: storedKey } };
    try {
      bridge.on('has_api_key', () => new Promise(() => {}));
      const { result } = renderHook(() => useKeyMissing(provider, [...providerCatalogue]));
      expect(result.current.keyMissing).toBe(first);
    } finally {
      delete window.__PIMVORRA_START__;
    }
  });
});

describe('settingsStore', () => {
  test('a rejected first load leaves the fallback values and logs the error', async () => {
    bridge.on('get_settings', () => Promise.reject('Parse error: expected value'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await useSettingsStore.getState().load();
    expect(useSettingsStore.getState()).toMatchObject({ loaded: true, loading: false });
    expect(useSettingsStore.getState().settings).toMatchObject({
      default_provider: 'google',
      default_model: 'gemini-2.5-flash',
    });
    expect(logged).toHaveBeenCalledWith(expect.any(String), 'Parse error: expected value');
    logged.mockRestore();
  });

  test('update saves all fields over the stored copy, then tells every window', async () => {
    bridge.on('get_settings', () => stored);
    await useSettingsStore.getState().load();
    await useSettingsStore.getState().update({ overlay_pinned: true });
    const saved = bridge.callsOf('save_settings')[0].settings as AppSettings;
    expect(Object.keys(saved)).toHaveLength(13);
    expect(saved).toEqual({ ...stored, overlay_pinned: true });
    expect(bridge.callsOf('plugin:event|emit')).toEqual([{ event: 'settings:changed', payload: undefined }]);
  });

  test('a failed save keeps the local change and sends no event', async () => {
    bridge.on('save_settings', () => Promise.reject('Store error: read-only'));
    await useSettingsStore.getState().update({ overlay_theme: 'light' });
    expect(useSettingsStore.getState().settings.overlay_theme).toBe('light');
    expect(bridge.callsOf('plugin:event|emit')).toEqual([]);
  });

  test('a refused save that asks for it shows the stored settings again, unless a later change is on its way', async () => {
    bridge.on('get_settings', () => stored);
    const answers: ((refused: boolean) => void)[] = [];
    bridge.on('save_settings', () => new Promise((ok, refuse) => answers.push((refused) => (refused ? refuse('Store error: full') : ok(null)))));
    const { update } = useSettingsStore.getState();
    const first = update({ overlay_theme: 'light' }, { takeBackRefused: true });
    const second = update({ overlay_pinned: true }, { takeBackRefused: true });
    answers[0](true);
    await first;
    expect(bridge.callsOf('get_settings')).toHaveLength(0);
    expect(useSettingsStore.getState().settings).toMatchObject({ overlay_theme: 'light', overlay_pinned: true });
    answers[1](true);
    await second;
    expect(useSettingsStore.getState().settings).toEqual(stored);
    expect(useSettingsStore.getState().saveError).toBe('Store error: full');
  });

  test('a reload that answers after a newer update does not undo it', async () => {
    let answer!: (s: AppSettings) => void;
    bridge.on('get_settings', () => new Promise((r) => (answer = r)));
    const reload = useSettingsStore.getState().reload();
    await useSettingsStore.getState().update({ system_prompt: 'newer' });
    answer({ ...stored, system_prompt: 'older' });
    await reload;
    expect(useSettingsStore.getState().settings.system_prompt).toBe('newer');
  });
});

describe('theme', () => {
  test.each([
    ['transparent', ['dark', 'glass'], 'transparent'],
    ['light', ['light'], 'light'],
    ['dark', ['dark'], 'dark'],
  ])('theme %s gives root classes %j and effect %s', async (theme, classes, effect) => {
    document.documentElement.className = 'glass light dark';
    useSettingsStore.setState({ settings: { ...defaultSettings, theme } });
    renderHook(() => useAppTheme());
    expect([...document.documentElement.classList].sort()).toEqual(classes);
    await flush();
    expect(bridge.callsOf('set_app_effect').at(-1)).toEqual({ theme: effect });
  });
});

describe('providers', () => {
  test.each([
    ['ollama', [], false, 0],
    ['custom', [{ id: 'custom', name: 'Mine', base_url: 'http://127.0.0.1:1', requires_key: false }], false, 0],
    ['openai', [], true, 1],
  ])('useKeyMissing for %s', async (id, custom, missing, checks) => {
    bridge.on('has_api_key', () => false);
    useCustomProvidersStore.setState({ providers: custom, loaded: true });
    const { result } = renderHook(() => useKeyMissing(id, useJoinedCatalogue()));
    await waitFor(() => expect(result.current.keyMissing).toBe(missing));
    expect(bridge.callsOf('has_api_key')).toHaveLength(checks);
  });

  test('custom providers follow the catalogue and a failed list counts as empty', async () => {
    bridge.on('list_custom_providers', () => Promise.reject('Store error'));
    await useCustomProvidersStore.getState().load();
    expect(useCustomProvidersStore.getState()).toMatchObject({ providers: [], loaded: true });
    useCustomProvidersStore.setState({
      providers: [{ id: 'lan', name: 'LAN box', base_url: 'http://10.0.0.2', requires_key: true }],
    });
    const { result } = renderHook(() => useJoinedCatalogue());
    expect(result.current.map((e) => e.id)).toEqual([...providerCatalogue.map((e) => e.id), 'lan']);
    expect(result.current.at(-1)).toMatchObject({ isLocal: true, requiresKey: true, models: [] });
  });
});
