// The overlay conversation's pure rules: exchanges from the message list, the texts of tool steps
// and consent requests, and the expand text handed to the main window.
import type { UiMessage } from '../types';

export interface Exchange {
  user: UiMessage;
  assistant: UiMessage | null;
}

export function pairMessages(messages: UiMessage[]): Exchange[] {
  const out: Exchange[] = [];
  for (let i = 0; i < messages.length; ) {
    const m = messages[i];
    if (m.role === 'user') {
      const next = messages[i + 1];
      if (next?.role === 'assistant') {
        out.push({ user: m, assistant: next });
        i += 2;
      } else {
        out.push({ user: m, assistant: null });
        i += 1;
      }
    } else {
      out.push({ user: { id: `orphan-${i}`, role: 'user', content: '' }, assistant: m });
      i += 1;
    }
  }
  return out;
}

export const toolStepLabels: Record<string, string> = {
  read_clipboard: 'Reading clipboard',
  write_clipboard: 'Writing to clipboard',
  paste_to_window: 'Pasting to active window',
  open_app: 'Opening application',
  save_file: 'Saving file',
  capture_screenshot: 'Capturing screenshot',
  read_file: 'Reading file',
  get_active_window: 'Checking active window',
  get_system_info: 'Getting system info',
};

export const consentTitles: Record<string, string> = {
  write_clipboard: 'Clipboard write requested',
  paste_to_window: 'Paste to active window requested',
  open_app: 'Open application requested',
  save_file: 'Save file requested',
  capture_screenshot: 'Screenshot capture requested',
  read_file: 'File read requested',
};

/**
 * A paste names its window as its consent box does (`target`, from the native side; "" when there
 * is no window to paste into), so the heading, the box and the running line say the same place.
 */
export function toolLabel(name: string, target?: string): string {
  if (name === 'paste_to_window' && target !== undefined)
    return target === '' ? 'Pasting (no window to paste into)' : `Pasting into ${target}`;
  return Object.hasOwn(toolStepLabels, name) ? toolStepLabels[name] : name;
}
export function consentTitle(name: string, target?: string): string {
  if (name === 'paste_to_window' && target !== undefined)
    return target === '' ? 'Paste requested: no window to paste into' : `Paste into ${target} requested`;
  return Object.hasOwn(consentTitles, name) ? consentTitles[name] : 'Action requested';
}

/** The conversation as the main window takes it over: compact JSON, members in this order. */
export function expandText(conversationId: string, messages: UiMessage[], provider: string, model: string): string {
  return JSON.stringify({
    conversationId,
    messages: messages.map((m) => ({ id: m.id, role: m.role, content: m.content })),
    provider,
    model,
  });
}

export function lastAnswer(messages: UiMessage[]): string {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'assistant') return messages[i].content;
  return '';
}
