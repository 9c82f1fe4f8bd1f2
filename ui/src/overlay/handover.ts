// The hand-over of the overlay's conversation to the main window ("Expand", "Open in main window").
import { currentWindow, invoke } from '../bridge';
import { useChatStore } from '../stores/chatStore';
import { useSettingsStore } from '../stores/settingsStore';
import { expandText } from './conversation';

export async function handOver(logFailure: boolean): Promise<void> {
  const { messages, conversationId } = useChatStore.getState();
  const { default_provider, default_model } = useSettingsStore.getState().settings;
  try {
    await invoke('set_expand_data', { data: expandText(conversationId, messages, default_provider, default_model) });
  } catch (e) {
    if (logFailure) console.error('set_expand_data failed:', e);
  }
  await invoke('show_main_window');
  await currentWindow.hide();
}
