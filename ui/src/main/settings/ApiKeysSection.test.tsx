import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { ApiKeysSection } from './ApiKeysSection';

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridge('main');
  bridge.on('has_api_key', () => false);
});

async function show() {
  await act(async () => {
    render(<ApiKeysSection />);
    await flush();
  });
  const card = within(screen.getByTestId('key-card-openai'));
  const field = card.getByLabelText('OpenAI API key');
  return {
    card,
    type: (text: string) => fireEvent.change(field, { target: { value: text } }),
    test: () => fireEvent.click(card.getByRole('button', { name: 'Test' })),
    save: () => card.getByRole('button', { name: 'Save' }),
  };
}

describe('ApiKeysSection', () => {
  it('saves the trimmed text that passed its test', async () => {
    bridge.on('test_api_key', () => true);
    const c = await show();
    c.type('  sk-good  ');
    expect(c.save()).toBeDisabled();
    await act(async () => {
      c.test();
      await flush();
    });
    expect(c.card.getByText('Connected')).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(c.save());
      await flush();
    });
    expect(bridge.callsOf('test_api_key')).toEqual([{ provider: 'openai', key: 'sk-good' }]);
    expect(bridge.callsOf('save_api_key')).toEqual([{ provider: 'openai', key: 'sk-good' }]);
  });

  it.each([
    ['during', 'sk-good', 'sk-good2'],
    ['after', 'sk-good', 'sk-goo'],
  ])('a key edited %s its test cannot be saved', async (when, tested, final) => {
    const c = await show();
    c.type(tested);
    if (when === 'after') {
      bridge.on('test_api_key', () => true);
      await act(async () => {
        c.test();
        await flush();
      });
      expect(c.save()).toBeEnabled();
      c.type(final);
    } else {
      const give = bridge.hold('test_api_key');
      c.test();
      c.type(final);
      await give(true);
    }
    expect(c.save()).toBeDisabled();
    expect(c.card.queryByText('Connected')).toBeNull();
    fireEvent.click(c.save());
    await act(flush);
    expect(bridge.callsOf('save_api_key')).toEqual([]);
    // Testing the text it holds now makes it savable again.
    bridge.on('test_api_key', () => true);
    await act(async () => {
      c.test();
      await flush();
    });
    expect(c.save()).toBeEnabled();
  });
});
