import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { useCustomProvidersStore } from '../../stores/providers';
import { CustomProvidersSection } from './CustomProvidersSection';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  useCustomProvidersStore.setState({ providers: [], loaded: true });
});

async function add(name: string, url: string) {
  fireEvent.change(screen.getByLabelText('Display name'), { target: { value: name } });
  fireEvent.change(screen.getByLabelText('Base URL'), { target: { value: url } });
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Add Provider' }));
    await flush();
  });
}

describe('CustomProvidersSection add form', () => {
  it.each([
    { name: '***', url: 'http://127.0.0.1:8080/v1', error: 'Name must contain at least one alphanumeric character' },
    { name: 'Local', url: 'file:///etc/passwd', error: 'Base URL must start with http:// or https://' },
    { name: 'Local', url: 'localhost:8080', error: 'Base URL must start with http:// or https://' },
  ])('refuses $url / $name and says why', async ({ name, url, error }) => {
    render(<CustomProvidersSection />);
    await add(name, url);
    expect(screen.getByText(error)).toBeInTheDocument();
    expect(bridge.callsOf('add_custom_provider')).toEqual([]);
    expect((screen.getByLabelText('Display name') as HTMLInputElement).value).toBe(name);
  });

  it('adds with the derived id and the URL without trailing slashes', async () => {
    render(<CustomProvidersSection />);
    await add(' My vLLM Server ', 'http://127.0.0.1:8080/v1//');
    expect(bridge.callsOf('add_custom_provider')).toEqual([
      { provider: { id: 'my-vllm-server', name: 'My vLLM Server', base_url: 'http://127.0.0.1:8080/v1', requires_key: false } },
    ]);
    expect(screen.getByTestId('provider-card-my-vllm-server')).toBeInTheDocument();
    expect((screen.getByLabelText('Display name') as HTMLInputElement).value).toBe('');
  });

  it('shows the native refusal and keeps what was typed', async () => {
    bridge.on('add_custom_provider', () => Promise.reject("'ollama' conflicts with a built-in provider"));
    render(<CustomProvidersSection />);
    await add('Ollama', 'http://127.0.0.1:11434');
    expect(screen.getByText("'ollama' conflicts with a built-in provider")).toBeInTheDocument();
    expect((screen.getByLabelText('Base URL') as HTMLInputElement).value).toBe('http://127.0.0.1:11434');
  });
});
