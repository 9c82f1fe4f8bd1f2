// hotkeyStatus: whether this program has a hotkey registered, as the native side last said (its
// answer at load and each "hotkey:status" event after a change). Null until the first answer,
// which counts as active: nothing is said before the native side has spoken.
import { create } from 'zustand';
import { commands, listen } from '../bridge';
import type { HotkeyStatus } from '../types';

interface HotkeyStatusState {
  status: HotkeyStatus | null;
}

export const useHotkeyStatusStore = create<HotkeyStatusState>()(() => ({ status: null }));

let started = false;

let first: Promise<void> = Promise.resolve();

/** Starts following the native status once per page; settles once the first answer is in. */
export function followHotkeyStatus(): Promise<void> {
  if (started) return first;
  started = true;
  let heard = false;
  listen('hotkey:status', (status) => {
    heard = true;
    useHotkeyStatusStore.setState({ status });
  }).catch(() => {});
  first = commands.getHotkeyStatus().then(
    (status) => {
      // An event that came first is newer than this answer.
      if (!heard && status && typeof status === 'object') useHotkeyStatusStore.setState({ status });
    },
    () => {},
  );
  return first;
}

/** For tests: forget the status and follow it afresh at the next call. */
export function resetHotkeyStatus(): void {
  started = false;
  useHotkeyStatusStore.setState({ status: null });
}

/** The notice for the windows while no hotkey is active, else null. */
export function noHotkeyNotice(status: HotkeyStatus | null): string | null {
  if (!status || status.active) return null;
  const what = status.hotkey
    ? status.taken
      ? `${status.hotkey} is taken by another program`
      : `${status.hotkey} could not be registered${status.error ? ` (${status.error})` : ''}`
    : 'none could be registered';
  return `No hotkey is active: ${what}. Choose another in Settings > Overlay.`;
}

export function useNoHotkeyNotice(): string | null {
  return noHotkeyNotice(useHotkeyStatusStore((s) => s.status));
}
