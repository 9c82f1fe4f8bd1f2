import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { resetHotkeyStatus } from '../../stores/hotkeyStatus';
import { defaultSettings, useSettingsStore } from '../../stores/settingsStore';
import { OverlaySection } from './OverlaySection';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  resetHotkeyStatus();
  useSettingsStore.setState({ settings: { ...defaultSettings, hotkey: 'Alt+Space' }, loaded: true, loading: false });
});

describe('OverlaySection hotkey', () => {
  it('records a combination while no other key handler of the page sees the presses', async () => {
    const seen: string[] = [];
    const other = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener('keydown', other);
    render(<OverlaySection />);
    fireEvent.click(screen.getByRole('button', { name: 'Record' }));
    const field = screen.getByLabelText('Activation Hotkey') as HTMLInputElement;
    expect(field.value).toBe('Press a key combination...');
    expect(field.readOnly).toBe(true);

    // Keys without a modifier, and modifiers alone, are swallowed while recording goes on.
    for (const e of [{ key: 'Escape' }, { key: ' ' }, { key: 'Control', ctrlKey: true }, { key: 'Shift', shiftKey: true }])
      fireEvent.keyDown(document.body, e);
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeInTheDocument();
    expect(field.value).toBe('Press a key combination...');
    // Ctrl+= would zoom the window; while recording it becomes the hotkey instead.
    fireEvent.keyDown(document.body, { key: '=', ctrlKey: true, shiftKey: true });

    expect(field.value).toBe('Ctrl+Shift+=');
    expect(screen.getByRole('button', { name: 'Record' })).toBeInTheDocument();
    expect(seen).toEqual([]);
    fireEvent.keyDown(document.body, { key: 'a' });
    expect(seen).toEqual(['a']); // the recorder's listener went away with recording
    window.removeEventListener('keydown', other);
  });

  it('shows the native refusal, puts the stored hotkey back and saves nothing', async () => {
    bridge.on('change_hotkey', () => Promise.reject("Invalid hotkey 'Ctrl+NoSuchKey': unknown key"));
    render(<OverlaySection />);
    const field = screen.getByLabelText('Activation Hotkey') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'Ctrl+NoSuchKey' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
      await flush();
    });
    expect(screen.getByRole('alert')).toHaveTextContent("Invalid hotkey 'Ctrl+NoSuchKey': unknown key");
    expect(field.value).toBe('Alt+Space');
    expect(bridge.callsOf('save_settings')).toEqual([]);
  });

  it('applies natively first, then stores the trimmed text exactly as typed', async () => {
    render(<OverlaySection />);
    const field = screen.getByLabelText('Activation Hotkey') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '  alt+space ' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
      await flush();
    });
    expect(bridge.callsOf('change_hotkey')).toEqual([{ newHotkey: 'alt+space' }]);
    const saved = bridge.callsOf('save_settings');
    expect(saved).toHaveLength(1);
    expect((saved[0].settings as { hotkey: string }).hotkey).toBe('alt+space');
    const names = bridge.calls.map((c) => c.name);
    expect(names.indexOf('change_hotkey')).toBeLessThan(names.indexOf('save_settings'));
    expect(screen.getByText('Hotkey changed — takes effect immediately')).toBeInTheDocument();
    expect(field.value).toBe('  alt+space ');
  });

  it('says beside the field that no hotkey is active, lets the stored one be applied again, and stops once one is', async () => {
    bridge.on('get_hotkey_status', () => ({ active: false, hotkey: 'Alt+Space', taken: true, error: 'taken' }));
    render(<OverlaySection />);
    await act(flush);
    const notice = 'No hotkey is active: Alt+Space is taken by another program. Choose another above.';
    expect(screen.getByText(notice)).toBeInTheDocument();
    // The field equals the stored hotkey, which is not in force: it can be applied again.
    const apply = screen.getByRole('button', { name: 'Apply' });
    expect(apply).toBeEnabled();
    await act(async () => {
      fireEvent.click(apply);
      await flush();
    });
    expect(bridge.callsOf('change_hotkey')).toEqual([{ newHotkey: 'Alt+Space' }]);

    act(() => bridge.emit('hotkey:status', { active: true, hotkey: 'Alt+Space', taken: false, error: '' }));
    expect(screen.queryByText(notice)).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Applied!' })).toBeDisabled();
  });

  const command = '/opt/pv/pimvorra --toggle';
  it.each([
    {
      desktop: 'GNOME, which keeps Alt+Space for its window menu',
      status: { active: false, hotkey: 'Alt+Space', taken: true, error: 'Alt+Space is already taken by another program (GNOME keeps it for “Activate the window menu”)', how: 'gnome', command, desktop: 'GNOME', bind: '' },
      notice: 'No hotkey is active: GNOME keeps Alt+Space for “Activate the window menu”. Choose another above, such as Ctrl+Shift+K.',
    },
    {
      desktop: 'GNOME, where another custom shortcut holds the key',
      status: { active: false, hotkey: 'Ctrl+Shift+K', taken: true, error: 'Ctrl+Shift+K is already taken by another program (GNOME keeps it for the custom shortcut “Notes (quick)”)', how: 'gnome', command, desktop: 'GNOME', bind: '' },
      notice: 'No hotkey is active: GNOME keeps Ctrl+Shift+K for the custom shortcut “Notes (quick)”. Choose another above, such as Ctrl+Alt+K.',
    },
    {
      desktop: 'MATE, whose window manager keeps Alt+Space for its window menu',
      status: { active: false, hotkey: 'Alt+Space', taken: true, error: 'Alt+Space is already taken by another program (the window manager Marco keeps it for “Activate the window menu”)' },
      notice: 'No hotkey is active: the window manager Marco keeps Alt+Space for “Activate the window menu”. Choose another above, such as Ctrl+Shift+K.',
    },
    {
      desktop: 'sway, where nothing is registered',
      status: { active: false, hotkey: 'Ctrl+Shift+K', taken: false, error: '', how: 'command', command, desktop: 'sway', bind: `bindsym Ctrl+Shift+k exec ${command}` },
      notice: `No hotkey is registered on sway: add this line to its configuration: bindsym Ctrl+Shift+k exec ${command}`,
    },
    {
      desktop: 'a compositor whose configuration is not known',
      status: { active: false, hotkey: 'Alt+Space', taken: false, error: '', how: 'command', command, desktop: 'LXQt', bind: '' },
      notice: `No hotkey is registered on LXQt: in its keyboard shortcut settings, bind Alt+Space to the command ${command}`,
    },
  ])('says how the hotkey is had on $desktop', async ({ status, notice }) => {
    bridge.on('get_hotkey_status', () => status);
    render(<OverlaySection />);
    await act(flush);
    expect(screen.getByText(notice)).toBeInTheDocument();
  });

  it('on a desktop where nothing is registered, an apply says the key is saved, not that it took effect', async () => {
    const unbound = (hotkey: string) => ({ active: false, hotkey, taken: false, error: '', how: 'command', command, desktop: 'sway', bind: `bindsym ${hotkey} exec ${command}` });
    bridge.on('get_hotkey_status', () => unbound('Alt+Space'));
    // As the native side does it: the change's status comes before its answer.
    bridge.on('change_hotkey', (args) => {
      bridge.emit('hotkey:status', unbound(String(args.newHotkey)));
      return null;
    });
    render(<OverlaySection />);
    await act(flush);
    fireEvent.change(screen.getByLabelText('Activation Hotkey'), { target: { value: 'Ctrl+Shift+K' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
      await flush();
    });
    expect((bridge.callsOf('save_settings')[0].settings as { hotkey: string }).hotkey).toBe('Ctrl+Shift+K');
    expect(screen.getByText('Hotkey saved — it takes effect once it is bound as shown above')).toBeInTheDocument();
    expect(screen.getByText(`No hotkey is registered on sway: add this line to its configuration: bindsym Ctrl+Shift+K exec ${command}`)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Saved' })).toBeInTheDocument();
    expect(screen.queryByText(/takes effect immediately|Applied!/)).not.toBeInTheDocument();
  });

  it('on a desktop where nothing is registered, shows the line for the key just applied', async () => {
    const unbound = (hotkey: string, bind: string) => ({ active: false, hotkey, taken: false, error: '', how: 'command', command, desktop: 'sway', bind });
    bridge.on('get_hotkey_status', () => unbound('Alt+Space', `bindsym Alt+space exec ${command}`));
    render(<OverlaySection />);
    await act(flush);
    expect(screen.getByText(/bindsym Alt\+space exec/)).toBeInTheDocument();
    act(() => bridge.emit('hotkey:status', unbound('Ctrl+Shift+K', `bindsym Ctrl+Shift+k exec ${command}`)));
    expect(screen.queryByText(/bindsym Alt\+space exec/)).not.toBeInTheDocument();
    expect(screen.getByText(/bindsym Ctrl\+Shift\+k exec/)).toBeInTheDocument();
  });

  it('says which key the desktop keeps in force, or that none is, and where the desktop sets it', async () => {
    const place = 'System Settings > Shortcuts';
    const cases = [
      {
        status: { active: true, hotkey: 'Ctrl+Alt+J', taken: false, error: '', asked: 'Alt+Space', set_in: place },
        notice: 'The desktop keeps Ctrl+Alt+J as the hotkey, not Alt+Space. Change it in System Settings > Shortcuts.',
      },
      {
        status: { active: false, hotkey: 'Alt+Space', taken: true, error: 'taken', asked: '', set_in: place },
        notice:
          'No hotkey is active: Alt+Space is taken by another program. Choose another above, or set one in System Settings > Shortcuts.',
      },
    ];
    for (const { status, notice } of cases) {
      bridge.on('get_hotkey_status', () => status);
      resetHotkeyStatus();
      const { unmount } = render(<OverlaySection />);
      await act(flush);
      expect(screen.getByText(notice)).toBeInTheDocument();
      // The stored hotkey is not the one in force: it can be applied again.
      expect(screen.getByRole('button', { name: 'Apply' })).toBeEnabled();
      unmount();
    }
    // The key asked for is the one in force: nothing to say.
    bridge.on('get_hotkey_status', () => ({ active: true, hotkey: 'Alt+Space', taken: false, error: '', asked: '', set_in: place }));
    resetHotkeyStatus();
    render(<OverlaySection />);
    await act(flush);
    expect(screen.queryByText(/keeps|No hotkey/)).not.toBeInTheDocument();
  });

  it('shows a key that the desktop set and the native side stored, but keeps a text typed around an applied one', async () => {
    render(<OverlaySection />);
    const field = screen.getByLabelText('Activation Hotkey') as HTMLInputElement;
    act(() => useSettingsStore.setState({ settings: { ...defaultSettings, hotkey: 'Ctrl+Shift+K' } }));
    expect(field.value).toBe('Ctrl+Shift+K');
    expect(screen.getByRole('button', { name: 'Apply' })).toBeDisabled();

    bridge.on('change_hotkey', () => null);
    fireEvent.change(field, { target: { value: '  Ctrl+Alt+J ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await act(flush);
    expect(useSettingsStore.getState().settings.hotkey).toBe('Ctrl+Alt+J');
    expect(field.value).toBe('  Ctrl+Alt+J ');
  });
});
