import { describe, expect, it } from 'vitest';
import { installBridge } from '../test/bridgeDouble';
import type { HotkeyStatus } from '../types';
import { followHotkeyStatus, noHotkeyNotice, resetHotkeyStatus, useHotkeyStatusStore } from './hotkeyStatus';

const refused = (hotkey: string, error: string, more: Partial<HotkeyStatus> = {}): HotkeyStatus => ({
  active: false,
  hotkey,
  taken: error.includes('is already taken by another program'),
  error,
  ...more,
});

// The overlay sends the user to Settings > Overlay; Settings > Overlay points at its own field.
describe('noHotkeyNotice', () => {
  it.each([
    {
      what: 'a key another program grabbed',
      status: refused('Alt+Space', 'Alt+Space is already taken by another program (X error BadAccess)'),
      overlay: 'No hotkey is active: Alt+Space is taken by another program. Choose another in Settings > Overlay.',
      settings: 'No hotkey is active: Alt+Space is taken by another program. Choose another above.',
    },
    {
      what: "a key of the window manager's window menu",
      status: refused('Alt+Space', 'Alt+Space is already taken by another program (the window manager Marco keeps it for “Activate the window menu”)'),
      overlay: 'No hotkey is active: the window manager Marco keeps Alt+Space for “Activate the window menu”. Choose another in Settings > Overlay, such as Ctrl+Shift+K.',
      settings: 'No hotkey is active: the window manager Marco keeps Alt+Space for “Activate the window menu”. Choose another above, such as Ctrl+Shift+K.',
    },
    {
      what: 'a key a desktop with shortcut settings refused',
      status: refused('Ctrl+Shift+K', 'Ctrl+Shift+K is already taken by another program (the desktop bound no key for it)', { set_in: 'System Settings > Shortcuts' }),
      overlay: 'No hotkey is active: Ctrl+Shift+K is taken by another program. Choose another in Settings > Overlay, or set one in System Settings > Shortcuts.',
      settings: 'No hotkey is active: Ctrl+Shift+K is taken by another program. Choose another above, or set one in System Settings > Shortcuts.',
    },
    {
      what: 'a key refused for another reason, which says "keeps it for" only inside its text',
      status: refused('Ctrl+F13', "the X server refused Ctrl+F13 (it keeps it for later)"),
      overlay: "No hotkey is active: Ctrl+F13 could not be registered (the X server refused Ctrl+F13 (it keeps it for later)). Choose another in Settings > Overlay.",
      settings: "No hotkey is active: Ctrl+F13 could not be registered (the X server refused Ctrl+F13 (it keeps it for later)). Choose another above.",
    },
    {
      what: 'a key the desktop is still being asked for',
      status: refused('Ctrl+Shift+K', '', { pending: true }),
      overlay: 'Asking the desktop to bind Ctrl+Shift+K. No hotkey is active until it answers.',
      settings: 'Asking the desktop to bind Ctrl+Shift+K. No hotkey is active until it answers.',
    },
  ])('names $what', ({ status, overlay, settings }) => {
    expect(noHotkeyNotice(status)).toBe(overlay);
    expect(noHotkeyNotice(status, 'settings')).toBe(settings);
  });

  it('says nothing while the key asked for is in force', () => {
    expect(noHotkeyNotice(null)).toBeNull();
    expect(noHotkeyNotice({ active: true, hotkey: 'Ctrl+Shift+K', taken: false, error: '' }, 'settings')).toBeNull();
  });
});

// The desktop may answer between the document's making and the page's listening: a status handed
// over while it was being asked is asked again, a settled one is not.
describe('followHotkeyStatus', () => {
  it.each([
    { what: 'while the desktop was being asked', pending: true, asks: 1, active: true },
    { what: 'once it had answered', pending: false, asks: 0, active: false },
  ])('asks again $asks times for a status handed over $what', async ({ pending, asks, active }) => {
    const bridge = installBridge('overlay');
    window.__PIMVORRA_START__ = { hotkey_status: refused('Ctrl+Shift+K', '', { pending }) };
    try {
      resetHotkeyStatus();
      bridge.on('get_hotkey_status', () => ({ active: true, hotkey: 'Ctrl+Shift+K', taken: false, error: '' }));
      await followHotkeyStatus();
      expect(bridge.callsOf('get_hotkey_status')).toHaveLength(asks);
      expect(useHotkeyStatusStore.getState().status?.active).toBe(active);
    } finally {
      delete window.__PIMVORRA_START__;
      resetHotkeyStatus();
    }
  });
});
