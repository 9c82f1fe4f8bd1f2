// The keyboard focus for the chat page's message box: asked for each time the program shows the
// main window (an overlay's hand-over, its header button, the tray), so keys typed next land in
// the box. The window taking the focus back by itself (a click, the window switcher) asks
// nothing: the focus then stays where the user left it.
import { create } from 'zustand';

export const useMessageFocus = create<{ asked: boolean }>()(() => ({ asked: false }));

export function askMessageFocus(): void {
  useMessageFocus.setState({ asked: true });
}

/**
 * Puts the focus in `box` while it is asked for. The window shows and takes the focus after the
 * ask: the box is focused at once (the document keeps it for the window's focus) and again when
 * the window gains the focus, which ends the ask. A page without the box keeps the ask until the
 * box is drawn (a hand-over switches to the chat page after the window is up).
 */
export function takeAskedFocus(box: HTMLTextAreaElement | null): () => void {
  if (!box || !useMessageFocus.getState().asked) return () => {};
  const put = () => {
    if (!box.disabled) box.focus();
  };
  const done = () => {
    put();
    useMessageFocus.setState({ asked: false });
  };
  put();
  if (document.hasFocus()) {
    done();
    return () => {};
  }
  window.addEventListener('focus', done, { once: true });
  return () => window.removeEventListener('focus', done);
}
