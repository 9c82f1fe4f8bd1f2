import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../bridge';
import { parseHandover } from '../lib/handover';
import { afterNextPaint, whenVisible } from '../lib/kept-state';
import type { UpdateInfo } from '../lib/update-status';
import { addStandingUsage, followStoredConversation, markDeletedConversations, useChatStore } from '../stores/chatStore';
import { useSettingsStore } from '../stores/settingsStore';
import { useAppTheme } from '../stores/theme';
import { ChatView } from './chat/ChatView';
import { noteHandoverChoice } from './chat/handoverChoice';
import { askMessageFocus } from './chat/messageFocus';
import { HistoryView } from './history/HistoryView';
import { preloadPages, watchPreloadedData } from './preload';
import { SettingsView } from './settings/SettingsView';
import { Sidebar, type PageId } from './Sidebar';
import { TitleBar } from './TitleBar';
import { checkForUpdate } from './update';
import { UpdateBanner } from './UpdateBanner';
import { UsageView } from './usage/UsageView';
import { useWindowZoom } from './useWindowZoom';

/** Takes a conversation handed over from the overlay; the native slot is emptied by the read. */
export async function takeExpandData(showChat: () => void): Promise<void> {
  try {
    const text = await invoke<string | null>('get_expand_data');
    const handover = parseHandover(text);
    if (!handover) return;
    const chat = useChatStore.getState();
    chat.setConversationId(handover.conversationId);
    chat.setConversationTitle(handover.title);
    chat.setMessages(handover.messages);
    void chat.loadConversationTokens(handover.conversationId);
    void useSettingsStore.getState().update({ default_provider: handover.provider, default_model: handover.model });
    noteHandoverChoice(handover.provider, handover.model);
    showChat();
  } catch {
    // A failed read or a text that is not JSON drops the hand-over.
  }
}

export default function MainApp() {
  const [page, setPage] = useState<PageId>('chat');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const showChat = useCallback(() => setPage('chat'), []);

  useEffect(() => {
    void useSettingsStore.getState().load();
    checkForUpdate().then(
      (found) => found && setUpdate(found),
      () => {},
    );
  }, []);
  useAppTheme();
  useWindowZoom();
  // Once the window is on screen (never while it is hidden at start-up), after its first frame.
  useEffect(() => {
    let cancel = () => {};
    const unwatch = watchPreloadedData();
    const stop = whenVisible(() => {
      cancel = afterNextPaint(preloadPages);
    });
    return () => {
      stop();
      cancel();
      unwatch();
    };
  }, []);

  useEffect(() => {
    void takeExpandData(showChat);
    const onFocus = () => void takeExpandData(showChat);
    window.addEventListener('focus', onFocus);
    const unlisteners = [
      // The program is showing the window (sent before it is shown and focused).
      listen('main:show', askMessageFocus),
      // Prompts run elsewhere in this conversation (the overlay after a hand-over), and the last
      // usage event of this window's own prompts, which arrives after "chat:done".
      listen('chat:usage', (e) => addStandingUsage(e.conversation_id, e.input_tokens, e.output_tokens)),
      listen('settings:changed', () => void useSettingsStore.getState().reload()),
      listen('conversations:deleted', (e) => markDeletedConversations(e.conversation_ids, e.all)),
      listen('conversation:stored', (e) => void followStoredConversation(e.conversation_id, e.page)),
    ];
    return () => {
      window.removeEventListener('focus', onFocus);
      for (const u of unlisteners) void u.then((stop) => stop());
    };
  }, [showChat]);

  return (
    <div className="app-gradient flex h-screen w-screen flex-col overflow-hidden text-text-primary">
      <TitleBar />
      {update && <UpdateBanner update={update} onDismiss={() => setUpdate(null)} />}
      <div className="flex min-h-0 flex-1">
        <Sidebar activePage={page} onNavigate={setPage} />
        <main className="min-w-0 flex-1 overflow-hidden">
          {page === 'chat' && <ChatView />}
          {page === 'history' && <HistoryView onNavigateToChat={showChat} />}
          {page === 'usage' && <UsageView />}
          {page === 'settings' && <SettingsView />}
        </main>
      </div>
    </div>
  );
}
