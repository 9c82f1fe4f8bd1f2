import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, type BridgeDouble } from '../../test/bridgeDouble';
import { useChatStore } from '../../stores/chatStore';
import type { Conversation } from '../../types';
import { HistoryView } from './HistoryView';
import { preloadPages, watchPreloadedData } from '../preload';

const now = new Date();
const utc = (d: Date) => d.toISOString().replace('T', ' ').slice(0, 19);
const conv = (id: string, title: string, provider: string, model = 'm'): Conversation => ({
  id,
  title,
  provider,
  model,
  created_at: utc(now),
  updated_at: utc(now),
});

let bridge: BridgeDouble;
let list: Conversation[];
beforeEach(() => {
  bridge = installBridge('main');
  list = [
    conv('a', '<script>alert(1)</script>', 'openai'),
    conv('b', 'Recipes', 'anthropic'),
    conv('c', 'Trip plans', 'openai'),
    conv('d', 'Taxes', 'google'),
  ];
  bridge.on('get_conversations', () => list);
});

async function show(onNavigateToChat = () => {}) {
  await act(async () => {
    render(<HistoryView onNavigateToChat={onNavigateToChat} />);
    await flush();
  });
}
const rowTitles = () => screen.queryAllByTestId('history-row').map((r) => r.dataset.id);

describe('HistoryView', () => {
  it('lists titles as text and narrows by provider id', async () => {
    await show();
    expect(screen.getByText('<script>alert(1)</script>')).toBeInTheDocument();
    expect(screen.getByText('4 conversations')).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('Search conversations'), { target: { value: 'OpenAI' } });
    expect(rowTitles()).toEqual(['a', 'c']);
    expect(screen.getByText('2 of 4 conversations')).toBeInTheDocument();
  });

  it('Select All during a search deletes only the hits, in selection order', async () => {
    await show();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select Taxes' }));
    fireEvent.change(screen.getByLabelText('Search conversations'), { target: { value: 'openai' } });
    fireEvent.click(screen.getByRole('button', { name: 'Select All' }));
    expect(screen.getByText('2 selected')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Delete 2' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Delete 2 conversations?' });
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Delete 2' }));
      await flush();
    });
    expect(bridge.callsOf('delete_conversations_batch')).toEqual([{ conversationIds: ['a', 'c'] }]);
    fireEvent.change(screen.getByLabelText('Search conversations'), { target: { value: '' } });
    expect(rowTitles()).toEqual(['b', 'd']);
  });

  it('in selection mode a title click selects instead of opening', async () => {
    await show();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select Recipes' }));
    fireEvent.click(screen.getByText('Taxes'));
    expect(bridge.callsOf('get_messages')).toEqual([]);
    expect(screen.getByText('2 selected')).toBeInTheDocument();
  });

  it('opens a conversation into the chat store and goes to the chat page', async () => {
    bridge.on('get_messages', () => [
      { id: 'm1', conversation_id: 'b', role: 'user', content: 'hi', created_at: '' },
      { id: 'm2', conversation_id: 'b', role: 'assistant', content: 'hello', created_at: '' },
    ]);
    bridge.on('get_usage_by_conversation', () => []);
    const go = vi.fn();
    await show(go);
    await act(async () => {
      fireEvent.click(screen.getByText('Recipes'));
      await flush();
    });
    const chat = useChatStore.getState();
    expect(chat.conversationId).toBe('b');
    expect(chat.conversationTitle).toBe('Recipes');
    expect(chat.messages).toEqual([
      { id: 'm1', role: 'user', content: 'hi' },
      { id: 'm2', role: 'assistant', content: 'hello' },
    ]);
    expect(go).toHaveBeenCalledOnce();
  });

  it('a failed clear all keeps the dialog open and the list; Escape then closes it', async () => {
    bridge.on('clear_all_conversations', () => Promise.reject('DB error: disk I/O error'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Clear All' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Clear all conversations?' });
    expect(within(dialog).getByRole('button', { name: 'Delete All' })).toHaveFocus();
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Delete All' }));
      await flush();
    });
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    expect(rowTitles()).toHaveLength(4);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('draws only the rows near the screen once the list is long', async () => {
    list = Array.from({ length: 5000 }, (_, i) => conv(`id${i}`, `Conversation ${i}`, 'openai'));
    await show();
    expect(screen.getByText('5000 conversations')).toBeInTheDocument();
    const drawn = rowTitles().length;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(200);
  });

  describe('a list loaded when the window was shown', () => {
    it('is drawn at once on the first showing and refreshed behind it', async () => {
      preloadPages();
      await act(flush);
      const give = bridge.hold('get_conversations');
      await show();
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(rowTitles()).toEqual(['a', 'b', 'c', 'd']);
      await waitFor(() => expect(bridge.callsOf('get_conversations')).toHaveLength(2));
      await give([conv('e', 'New one', 'openai')]);
      expect(rowTitles()).toEqual(['e']);
    });

    it('still loading, is waited for instead of a load of its own', async () => {
      const give = bridge.hold('get_conversations');
      preloadPages();
      await show();
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      await give(list);
      expect(rowTitles()).toEqual(['a', 'b', 'c', 'd']);
      expect(bridge.callsOf('get_conversations')).toHaveLength(1);
    });

    it.each(['chat:done', 'conversations:deleted'])('is dropped on %s before the first showing', async (event) => {
      const stop = watchPreloadedData();
      await act(flush);
      preloadPages();
      await act(flush);
      bridge.emit(event, { conversation_ids: [], all: false });
      const give = bridge.hold('get_conversations');
      await show();
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      await give([conv('e', 'After the change', 'openai')]);
      expect(rowTitles()).toEqual(['e']);
      stop();
    });

    it('that failed leaves the first showing to load with the spinner', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const give = bridge.hold('get_conversations');
      preloadPages();
      await give('DB error: disk I/O error', true);
      bridge.on('get_conversations', () => list);
      await show();
      expect(bridge.callsOf('get_conversations')).toHaveLength(2);
      expect(rowTitles()).toEqual(['a', 'b', 'c', 'd']);
    });
  });

  describe('a later showing', () => {
    it('draws the list it had at once and takes the fresh one when it comes', async () => {
      await show();
      cleanup();
      const give = bridge.hold('get_conversations');
      await show();
      expect(screen.queryByRole('status', { name: 'Loading' })).toBeNull();
      expect(rowTitles()).toEqual(['a', 'b', 'c', 'd']);
      expect(screen.getByLabelText('Search conversations')).toBeInTheDocument();
      await give([conv('e', 'New one', 'openai'), conv('a', 'Old one', 'openai')]);
      expect(rowTitles()).toEqual(['e', 'a']);
      expect(screen.getByText('2 conversations')).toBeInTheDocument();
    });

    it('keeps the list it had when the fresh load fails, and what was deleted stays deleted', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await show();
      fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[1]);
      await act(async () => {
        fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
        await flush();
      });
      cleanup();
      const give = bridge.hold('get_conversations');
      await show();
      expect(rowTitles()).toEqual(['a', 'c', 'd']);
      await give('DB error: database is locked', true);
      expect(rowTitles()).toEqual(['a', 'c', 'd']);
      expect(console.error).toHaveBeenCalledWith('Failed to load conversations:', 'DB error: database is locked');
    });

    // The list is read beside the deletions, so its answer may still hold what was deleted since.
    it.each([
      {
        deletion: 'one conversation',
        act: () => {
          fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[1]);
          fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
        },
        left: ['a', 'c', 'd'],
      },
      {
        deletion: 'a selection',
        act: () => {
          fireEvent.click(screen.getByRole('checkbox', { name: 'Select Trip plans' }));
          fireEvent.click(screen.getByRole('checkbox', { name: 'Select Taxes' }));
          fireEvent.click(screen.getByRole('button', { name: 'Delete 2' }));
          fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete 2' }));
        },
        left: ['a', 'b'],
      },
      {
        deletion: 'all',
        act: () => {
          fireEvent.click(screen.getByRole('button', { name: 'Clear All' }));
          fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete All' }));
        },
        left: [],
      },
    ])('$deletion deleted while the list loads stays deleted when it answers', async ({ act: remove, left }) => {
      await show();
      cleanup();
      const give = bridge.hold('get_conversations');
      await show();
      await waitFor(() => expect(bridge.callsOf('get_conversations')).toHaveLength(2));
      remove();
      await act(flush);
      await give([conv('e', 'Newer', 'openai'), ...list]);
      expect(rowTitles()).toEqual(left.length ? ['e', ...left] : []);
    });

    it('after a first load that failed, waits with the spinner again', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      bridge.on('get_conversations', () => Promise.reject('DB error: disk I/O error'));
      await show();
      expect(screen.getByText('No conversations yet')).toBeInTheDocument();
      cleanup();
      const give = bridge.hold('get_conversations');
      await show();
      expect(screen.getByRole('status', { name: 'Loading' })).toBeInTheDocument();
      await give(list);
      expect(rowTitles()).toEqual(['a', 'b', 'c', 'd']);
    });
  });
});
