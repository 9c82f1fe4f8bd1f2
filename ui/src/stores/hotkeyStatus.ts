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
 * every later change comes as an event; unless the desktop was still being asked then). */
export function followHotkeyStatus(): Promise<void> {
  if (started) return first;
  started = true;
  let heard = false;
  listen('hotkey:status', (status) => {
    heard = true;
    useHotkeyStatusStore.setState({ status, known: true });
  }).catch(() => {});
  // A status handed over while the desktop was still being asked may have been answered before
  // this page listened: it is asked again.
  const handed = useHotkeyStatusStore.getState();
  if (handed.known && !handed.status?.pending) return first;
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

/** A key to choose where the desktop keeps the one set up for itself. */
function keyInstead(hotkey: string): string {
  return hotkey.toLowerCase() === 'ctrl+shift+k' ? 'Ctrl+Alt+K' : 'Ctrl+Shift+K';
}

/** Where a notice is read: the overlay, or Settings > Overlay itself, beside the hotkey field. */
export type NoticePlace = 'overlay' | 'settings';

/** Who keeps a refused key for what, where the refusal says it ("GNOME keeps it for “Activate
 * the window menu”", "the window manager Marco keeps it for ..."); else null. */
function keptBy(error: string): { who: string; what: string } | null {
  const found = /\(([^()]+?) keeps it for (.+)\)$/.exec(error);
  return found ? { who: found[1], what: found[2] } : null;
}

/** The notice for the windows while no hotkey is active, or while the desktop keeps another key
 * in force than the one asked for; else null. In Settings > Overlay it points at the field there. */
export function noHotkeyNotice(status: HotkeyStatus | null, place: NoticePlace = 'overlay'): string | null {
  if (!status) return null;
  if (status.pending) return `Asking the desktop to bind ${status.hotkey}. No hotkey is active until it answers.`;
  if (status.active) {
    if (!status.asked || status.asked === status.hotkey) return null;
    const where = status.set_in || "the desktop's shortcut settings";
    return `The desktop keeps ${status.hotkey} as the hotkey, not ${status.asked}. Change it in ${where}.`;
  }
  if (status.how === 'command') {
    // Nothing is registered on this desktop: its own configuration runs the toggle command.
    const where = status.desktop || 'this desktop';
    return status.bind
      ? `No hotkey is registered on ${where}: add this line to its configuration: ${status.bind}`
      : `No hotkey is registered on ${where}: in its keyboard shortcut settings, bind ${status.hotkey || keyInstead('')} to the command ${status.command ?? ''}`;
  }
  const chooseAnother = place === 'settings' ? 'Choose another above' : 'Choose another in Settings > Overlay';
  const holder = status.taken ? keptBy(status.error) : null;
  if (holder) {
    return `No hotkey is active: ${holder.who} keeps ${status.hotkey} for ${holder.what}. ${chooseAnother}, such as ${keyInstead(status.hotkey)}.`;
  }
  const what = status.hotkey
    ? status.taken
      ? `${status.hotkey} is taken by another program`
      : `${status.hotkey} could not be registered${status.error ? ` (${status.error})` : ''}`
    : 'none could be registered';
  const choose = status.set_in ? `${chooseAnother}, or set one in ${status.set_in}.` : `${chooseAnother}.`;
  return `No hotkey is active: ${what}. ${choose}`;
}

export function useNoHotkeyNotice(place: NoticePlace = 'overlay'): string | null {
  return noHotkeyNotice(
    useHotkeyStatusStore((s) => s.status),
    place,
  );
}
