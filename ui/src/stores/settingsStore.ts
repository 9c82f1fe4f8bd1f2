// settingsStore: this window's copy of the user settings. `load` once per page (fallback values
// when reading fails; nothing to load when the settings came with the document), `reload` on "settings:changed" and on focus, `update` lays a partial object
// over the copy, saves the whole object and tells every window. `saveError` holds the rejection of
// the latest save (the native side answers a save only once the file holds it, so a full disk
// arrives here) until a later save succeeds; the settings view and the overlay show it.
import { create } from 'zustand';
import { commands, emit, handedStart } from '../bridge';
import { rejectionTextOrJson } from '../lib/hotkey';
import type { AppSettings } from '../types';

export const defaultSettings: AppSettings = {
  default_provider: 'google',
  default_model: 'gemini-2.5-flash',
  hotkey: 'Alt+Space',
  overlay_width: 700,
  overlay_max_height: 600,
  escape_clears_chat: true,
  auto_start: false,
  system_prompt: '',
  theme: 'system',
  overlay_theme: 'dark',
  overlay_pinned: false,
  agent_tools_enabled: true,
  auto_approve_tools: false,
};

export interface SettingsState {
  settings: AppSettings;
  loaded: boolean;
  loading: boolean;
  saveError: string | null;
  load(): Promise<void>;
  reload(): Promise<void>;
  update(partial: Partial<AppSettings>, options?: UpdateOptions): Promise<void>;
}

export interface UpdateOptions {
  /** A refused save reads the stored settings back (the native side has taken the change back),
   * so the window shows what is stored; otherwise the change stays on screen for another try. */
  takeBackRefused?: boolean;
}

// Counts updates so that a reload that started before a later update does not overwrite it with
// the older stored state it read; that update's own save and event bring a fresh reload.
let updates = 0;

/** The store's first state: loaded already when the settings came with the page's document (the
 * overlay's first), so its first render needs no round trip. */
export function startState(): Pick<SettingsState, 'settings' | 'loaded'> {
  const handed = handedStart().settings;
  return handed ? { settings: handed, loaded: true } : { settings: defaultSettings, loaded: false };
}

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  ...startState(),
  loading: false,
  saveError: null,

  async load() {
    if (get().loaded || get().loading) return;
    set({ loading: true });
    try {
      const settings = await commands.getSettings();
      set({ settings, loaded: true, loading: false });
    } catch (e) {
      console.error('Failed to load settings, using defaults:', e);
      set({ settings: defaultSettings, loaded: true, loading: false });
    }
  },

  async reload() {
    const before = updates;
    try {
      const settings = await commands.getSettings();
      if (updates === before) set({ settings, loaded: true, loading: false });
    } catch {
      // The copy in hand stays.
    }
  },

  async update(partial, options) {
    updates++;
    const settings = { ...get().settings, ...partial };
    set({ settings });
    const mine = updates;
    try {
      await commands.saveSettings(settings);
    } catch (e) {
      console.error('Failed to save settings:', e);
      set({ saveError: rejectionTextOrJson(e) });
      // A later change is still on its way: its own answer decides what is shown.
      if (options?.takeBackRefused && mine === updates) await get().reload();
      return;
    }
    // An older save's success does not hide the failure of a newer one.
    if (mine === updates) set({ saveError: null });
    emit('settings:changed').catch(() => {});
  },
}));
