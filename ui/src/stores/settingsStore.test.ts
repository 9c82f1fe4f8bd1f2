import { renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../test/bridgeDouble';
import type { AppSettings } from '../types';
import { useKeyMissing, useJoinedCatalogue, useCustomProvidersStore, providerCatalogue } from './providers';
import { defaultSettings, useSettingsStore } from './settingsStore';
import { useAppTheme } from './theme';

let bridge: BridgeDouble;
const stored: AppSettings = { ...defaultSettings, default_provider: 'openai', default_model: 'gpt-4o-mini' };

beforeEach(() => {
  bridge = installBridge('main');
  useSettingsStore.setState({ settings: defaultSettings, loaded: false, loading: false, saveError: null });
  useCustomProvidersStore.setState({ providers: [], loaded: false });
  document.documentElement.className = '';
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
