import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { forgetKeptState } from '../../lib/kept-state';
import { UsageView } from './UsageView';
import { preloadPages } from '../preload';

let bridge: BridgeDouble;
const providerRows = Array.from({ length: 25 }, (_, i) => ({
  provider: i % 2 ? 'openai' : 'anthropic',
  model: `model-${i}`,
  input_tokens: 1000 * (i + 1),
  output_tokens: 10,
  total_tokens: 1000 * (i + 1) + 10,
  request_count: i === 0 ? 2500 : 25 - i,
}));
beforeEach(() => {
  bridge = installBridge('main');
  bridge.on('get_usage_summary', () => ({ input_tokens: 999_999, output_tokens: 1_500_000, total_tokens: 2_499_999, request_count: 1234 }));
  bridge.on('get_usage_by_provider', () => providerRows);
  bridge.on('get_usage_per_conversation', () => []);
});

async function show() {
  await act(async () => {
    render(<UsageView />);
    await flush();
  });
}

describe('UsageView', () => {
  it('asks all time without bounds and a range with UTC texts', async () => {
    await show();
    expect(bridge.callsOf('get_usage_summary')).toEqual([{}]);
    await act(async () => {
      fireEvent.click(screen.getByRole('radio', { name: 'Last 7 days' }));
      await flush();
    });
    const args = bridge.callsOf('get_usage_by_provider')[1] as { fromDate: string; toDate: string };
    expect(args.fromDate).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    expect(args.toDate).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  });

  it('shows the cards abbreviated, pages the table and sorts on its headers', async () => {
    await show();
    const card = (label: string) => screen.getByText(label).nextElementSibling;
    expect(card('Input Tokens')).toHaveTextContent('1000.0K');
    expect(card('Output Tokens')).toHaveTextContent('1.5M');
    expect(card('API Requests')).toHaveTextContent('1.2K'); // abbreviated on the card only
    const table = screen.getByTestId('provider-table');
    expect(within(table).getAllByRole('row')).toHaveLength(1 + 10 + 1);
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(screen.getByText('3 / 3')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Next' })).toBeDisabled();
    expect(within(table).getAllByRole('row')).toHaveLength(1 + 5 + 1);
    // Requests twice: ascending; a sort keeps the page (the third: the five most requested).
    fireEvent.click(screen.getByRole('button', { name: /Requests/ }));
    fireEvent.click(screen.getByRole('button', { name: /Requests/ }));
    expect(screen.getByText('3 / 3')).toBeInTheDocument();
    expect(within(table).getAllByRole('row')[1]).toHaveTextContent('model-4');
    expect(within(table).getAllByRole('row')[5]).toHaveTextContent('model-0');
    // The request counts are plain numbers, in the rows and in the footer's range totals.
    expect(within(table).getAllByRole('row')[5].lastElementChild?.textContent).toBe('2500');
    expect(within(table).getAllByRole('row').at(-1)?.lastElementChild?.textContent).toBe('1234');
    expect(screen.getAllByRole('button', { name: /Dashboard/ }).map((b) => b.textContent)).toEqual([
      'Anthropic Dashboard',
      'OpenAI Dashboard',
    ]);
  });

  it('clearing sets every card to zero and leaves the conversations alone', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Clear All' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Delete All' }));
      await flush();
    });
    expect(bridge.callsOf('clear_all_token_usage')).toHaveLength(1);
    expect(bridge.callsOf('clear_all_conversations')).toHaveLength(0);
    expect(screen.getAllByText('0')).toHaveLength(4);
    expect(screen.getByText('No usage data yet')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Clear All' })).toBeNull();
  });

  describe('a fresh load of the report', () => {
    const conversations = [
      { conversation_id: 'c1', title: 'Small', last_active: '2025-03-02 10:00:00', provider: 'openai', model: 'm', input_tokens: 1, output_tokens: 1, total_tokens: 2, request_count: 1 },
      { conversation_id: 'c2', title: 'Large', last_active: '2025-03-01 10:00:00', provider: 'openai', model: 'm', input_tokens: 90, output_tokens: 10, total_tokens: 100, request_count: 4 },
    ];
    // The table's own header (the open detail rows have a table of their own inside it).
    const sortOf = (table: string, column: RegExp) =>
      within(screen.getByTestId(table)).getAllByRole('columnheader', { name: column })[0].getAttribute('aria-sort');
    const conversationTitles = () =>
      within(screen.getByTestId('conversation-table'))
        .getAllByRole('row')
        .filter((r) => r.hasAttribute('aria-expanded'))
        .map((r) => r.children[1].textContent);

    it.each([
      ['Refresh', () => fireEvent.click(screen.getByRole('button', { name: 'Refresh' }))],
      ['a new range', () => fireEvent.click(screen.getByRole('radio', { name: 'Last 30 days' }))],
    ])('%s keeps both sorts and the open conversation under its spinner', async (_name, reload) => {
      bridge.on('get_usage_per_conversation', () => conversations);
      bridge.on('get_usage_by_conversation', () => [
        { id: 'u1', conversation_id: 'c2', provider: 'openai', model: 'm', input_tokens: 90, output_tokens: 10, created_at: '2025-03-01 10:00:00' },
      ]);
      await show();
      fireEvent.click(within(screen.getByTestId('provider-table')).getByRole('button', { name: /Requests/ }));
      fireEvent.click(within(screen.getByTestId('conversation-table')).getByRole('button', { name: /Total/ }));
      await act(async () => {
        fireEvent.click(screen.getByText('Large'));
        await flush();
      });
      expect(conversationTitles()).toEqual(['Large', 'Small']);
      expect(screen.getByText('#1')).toBeInTheDocument();

      const give = bridge.hold('get_usage_summary');
      act(reload);
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      await give({ input_tokens: 91, output_tokens: 11, total_tokens: 102, request_count: 5 });

      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(sortOf('provider-table', /Requests/)).toBe('descending');
      expect(sortOf('conversation-table', /Total/)).toBe('descending');
      expect(sortOf('conversation-table', /Date/)).toBe('none');
      expect(conversationTitles()).toEqual(['Large', 'Small']);
      expect(screen.getByText('Large').closest('tr')).toHaveAttribute('aria-expanded', 'true');
      expect(screen.getByText('#1')).toBeInTheDocument();
      expect(bridge.callsOf('get_usage_by_conversation')).toHaveLength(1);
    });

    it('that was running when Delete All succeeded never brings the deleted figures back', async () => {
      bridge.on('get_usage_per_conversation', () => conversations);
      await show();
      const give = bridge.hold('get_usage_by_provider');
      fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
      fireEvent.click(screen.getByRole('button', { name: 'Clear All' }));
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Delete All' }));
        await flush();
      });
      expect(screen.getAllByText('0')).toHaveLength(4);
      await give(providerRows);
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(screen.getAllByText('0')).toHaveLength(4);
      expect(screen.getByText('No usage data yet')).toBeInTheDocument();
      expect(screen.queryByTestId('conversation-table')).toBeNull();
      // A load started after the clear is taken as usual.
      bridge.on('get_usage_by_provider', () => providerRows);
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
        await flush();
      });
      expect(screen.getByTestId('provider-table')).toBeInTheDocument();
    });
  });

  describe('a later showing', () => {
    const conversationRow = (id: string, title: string) => ({
      conversation_id: id,
      title,
      last_active: '2025-03-01 10:00:00',
      provider: 'openai',
      model: 'gpt-4o',
      input_tokens: 1,
      output_tokens: 1,
      total_tokens: 2,
      request_count: 1,
    });
    const titles = () =>
      within(screen.getByTestId('conversation-table'))
        .getAllByRole('row')
        .slice(1)
        .map((r) => r.children[1].textContent);
    it('draws the report loaded when the window was shown, or waits for it while it loads', async () => {
      bridge.on('get_usage_per_conversation', () => [conversationRow('c1', 'First')]);
      preloadPages();
      await act(flush);
      await show();
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(titles()).toEqual(['First']);
      cleanup();
      forgetKeptState();
      const give = bridge.hold('get_usage_per_conversation');
      const before = bridge.callsOf('get_usage_summary').length;
      preloadPages();
      await show();
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      await give([conversationRow('c2', 'Second')]);
      expect(titles()).toEqual(['Second']);
      // The preload's reports only: the page made no load of its own.
      expect(bridge.callsOf('get_usage_summary')).toHaveLength(before + 1);
    });

    it('draws the report it had at once and takes the fresh one when all three come', async () => {
      bridge.on('get_usage_per_conversation', () => [conversationRow('c1', 'First')]);
      await show();
      cleanup();
      const give = bridge.hold('get_usage_per_conversation');
      await show();
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(titles()).toEqual(['First']);
      await give([conversationRow('c2', 'Second'), conversationRow('c1', 'First')]);
      expect(titles()).toEqual(['Second', 'First']);
      expect(bridge.callsOf('get_usage_summary')).toEqual([{}, {}]);
    });

    it('a failed fresh load leaves the report it had', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      bridge.on('get_usage_per_conversation', () => [conversationRow('c1', 'First')]);
      await show();
      cleanup();
      const give = bridge.hold('get_usage_per_conversation');
      await show();
      await give('DB error: database is locked', true);
      expect(titles()).toEqual(['First']);
      expect(console.error).toHaveBeenCalledWith('Failed to load usage:', 'DB error: database is locked');
    });

    it('waits with the spinner when the report it had is of another range', async () => {
      await show();
      await act(async () => {
        fireEvent.click(screen.getByRole('radio', { name: 'Last 7 days' }));
        await flush();
      });
      cleanup();
      const give = bridge.hold('get_usage_per_conversation');
      await show();
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      expect(bridge.callsOf('get_usage_summary').at(-1)).toEqual({});
      await give([]);
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
    });

    it('after clearing, shows the empty report at once', async () => {
      await show();
      fireEvent.click(screen.getByRole('button', { name: 'Clear All' }));
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Delete All' }));
        await flush();
      });
      cleanup();
      bridge.hold('get_usage_per_conversation');
      await show();
      expect(screen.getAllByText('0')).toHaveLength(4);
      expect(screen.getByText('No usage data yet')).toBeInTheDocument();
    });
  });
});
