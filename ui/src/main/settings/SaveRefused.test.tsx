// A change the native side could not write (a full disk) is answered with a rejection: each place
// that saves shows that text instead of looking saved.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { useCustomProvidersStore } from '../../stores/providers';
import { defaultSettings, useSettingsStore } from '../../stores/settingsStore';
import { ApiKeysSection } from './ApiKeysSection';
import { CustomProvidersSection } from './CustomProvidersSection';
import { SettingsView } from './SettingsView';

const REFUSED = 'Store error: cannot write /data/settings.json: No space left on device';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  useSettingsStore.setState({ settings: defaultSettings, loaded: true, loading: false, saveError: null });
  useCustomProvidersStore.setState({
    providers: [{ id: 'lan', name: 'LAN box', base_url: 'http://10.0.0.2/v1', requires_key: true }],
    loaded: true,
  });
  bridge.on('has_api_key', () => false);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

async function click(element: HTMLElement) {
  await act(async () => {
    fireEvent.click(element);
    await flush();
  });
}

describe('a refused save', () => {
  it('of the settings shows above every section until a save goes through', async () => {
    bridge.on('save_settings', () => Promise.reject(REFUSED));
    render(<SettingsView />);
    await click(screen.getByRole('switch', { name: 'Agent tools' }));
    expect(screen.getByRole('alert')).toHaveTextContent(`Settings not saved: ${REFUSED}`);
    expect(bridge.callsOf('plugin:event|emit')).toEqual([]);
    // Still there in another section.
    await click(screen.getByRole('button', { name: /Appearance/ }));
    expect(screen.getByRole('alert')).toHaveTextContent(REFUSED);

    bridge.on('save_settings', () => null);
    await click(screen.getByRole('button', { name: /General/ }));
    await click(screen.getByRole('switch', { name: 'Agent tools' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('of a provider key shows on its card, which does not turn active', async () => {
    bridge.on('test_api_key', () => true);
    bridge.on('save_api_key', () => Promise.reject(REFUSED));
    render(<ApiKeysSection />);
    await act(flush);
    const card = screen.getByTestId('key-card-openai');
    fireEvent.change(screen.getByLabelText('OpenAI API key'), { target: { value: 'sk-new' } });
    await click(within(card).getByRole('button', { name: 'Test' }));
    await click(within(card).getByTitle('Save key'));
    expect(card).toHaveTextContent(REFUSED);
    expect(card).not.toHaveTextContent('Active');
    expect((screen.getByLabelText('OpenAI API key') as HTMLInputElement).value).toBe('sk-new');
  });

  it.each([
    ['saving its key', 'save_api_key'],
    ['removing it', 'delete_custom_provider'],
  ])('of a custom provider when %s shows on its card', async (_, command) => {
    bridge.on(command, () => Promise.reject(REFUSED));
    render(<CustomProvidersSection />);
    await act(flush);
    const card = screen.getByTestId('provider-card-lan');
    if (command === 'save_api_key') {
      fireEvent.change(screen.getByLabelText('LAN box API key'), { target: { value: 'sk-lan' } });
      await click(screen.getByRole('button', { name: 'Save' }));
      expect(card).not.toHaveTextContent('Key saved');
    } else {
      await click(screen.getByRole('button', { name: 'Remove provider' }));
      expect(screen.getByTestId('provider-card-lan')).toBeInTheDocument();
    }
    expect(card).toHaveTextContent(REFUSED);
  });
});
