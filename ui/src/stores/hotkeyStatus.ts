// hotkeyStatus: whether this program has a hotkey registered, as the native side last said (the
// status handed over with the overlay's first document, else its answer at load, and each
// "hotkey:status" event after a change). Null until then, which counts as active: nothing is said
// before the native side has spoken. `known` turns true once it has (or its answer failed).
import { create } from 'zustand';
import { commands, handedStart, listen } from '../bridge';
import type { HotkeyStatus } from '../types';

interface HotkeyStatusState {
  status: HotkeyStatus | null;
  known: boolean;
}

function startState(): HotkeyStatusState {
  const handed = handedStart().hotkey_status;
  return handed ? { status: handed, known: true } : { status: null, known: false };
}

export const useHotkeyStatusStore = create<HotkeyStatusState>()(startState);

let started = false;

let first: Promise<void> = Promise.resolve();

/** Starts following the native status once per page; settles once the first answer is in (at
 * once when the status came with the document: it was read after the hotkey was registered, and
 * every later change comes as an event). */
export function followHotkeyStatus(): Promise<void> {
  if (started) return first;
  started = true;
  let heard = false;
  listen('hotkey:status', (status) => {
    heard = true;
    useHotkeyStatusStore.setState({ status, known: true });
  }).catch(() => {});
  if (useHotkeyStatusStore.getState().known) return first;
  first = commands.getHotkeyStatus().then(
    (status) => {
      // An event that came first is newer than this answer.
      if (!heard && status && typeof status === 'object') useHotkeyStatusStore.setState({ status });
      useHotkeyStatusStore.setState({ known: true });
    },
    () => useHotkeyStatusStore.setState({ known: true }),
  );
  return first;
}

/** For tests: forget the status (taking what the document handed over again) and follow it
 * afresh at the next call. */
export function resetHotkeyStatus(): void {
  started = false;
  first = Promise.resolve();
  useHotkeyStatusStore.setState(startState());
}

/** The notice for the windows while no hotkey is active, or while the desktop keeps another key
 * in force than the one asked for; else null. */
export function noHotkeyNotice(status: HotkeyStatus | null): string | null {
  if (!status) return null;
  if (status.active) {
    if (!status.asked || status.asked === status.hotkey) return null;
    const where = status.set_in || "the desktop's shortcut settings";
    return `The desktop keeps ${status.hotkey} as the hotkey, not ${status.asked}. Change it in ${where}.`;
  }
  const what = status.hotkey
    ? status.taken
      ? `${status.hotkey} is taken by another program`
      : `${status.hotkey} could not be registered${status.error ? ` (${status.error})` : ''}`
    : 'none could be registered';
  const choose = status.set_in
    ? `Choose another in Settings > Overlay, or set one in ${status.set_in}.`
    : 'Choose another in Settings > Overlay.';
  return `No hotkey is active: ${what}. ${choose}`;
}

export function useNoHotkeyNotice(): string | null {
  return noHotkeyNotice(useHotkeyStatusStore((s) => s.status));
}
