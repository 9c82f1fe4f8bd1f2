// Small rules of the main window's chat page.

/** "gemini-2.5-flash" → "gemini-2.5", "o3" → "o3": the first two hyphen parts. */
export function shortModelName(model: string): string {
  return model.split('-').slice(0, 2).join('-');
}

const consentTitles: Record<string, string> = {
  write_clipboard: 'Clipboard write requested',
  paste_to_window: 'Paste to active window requested',
  open_app: 'Open application requested',
  save_file: 'Save file requested',
  capture_screenshot: 'Screenshot capture requested',
  read_file: 'File read requested',
};

export function consentTitle(toolName: string): string {
  return consentTitles[toolName] ?? 'Action requested';
}

export function toolLabel(name: string, running: boolean): string {
  return name.replaceAll('_', ' ') + (running ? '...' : '');
}
