// The hotkey recorder: one key press to the text that change_hotkey registers.

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The key values of the Super (Windows) key: WebKitGTK reports it as "Super", other engines as
// "Meta" or "OS".
const SUPER_KEYS = new Set(["Super", "Meta", "OS"]);
const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", ...SUPER_KEYS]);
const RENAMED: Record<string, string> = {
  " ": "Space",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

/**
 * "Ctrl+Shift+K" for a combination, nothing while only modifiers or no modifier is held.
 * `superHeld`: the Super key is down, which WebKitGTK does not report in `metaKey`.
 */
export function formatHotkey(e: KeyPress, superHeld = false): string | null {
  const names: string[] = [];
  if (e.ctrlKey) names.push("Ctrl");
  if (e.altKey) names.push("Alt");
  if (e.shiftKey) names.push("Shift");
  if (e.metaKey || superHeld) names.push("Super");
  if (MODIFIER_KEYS.has(e.key)) return null;
  const key = RENAMED[e.key] ?? (e.key.length === 1 ? e.key.toUpperCase() : e.key);
  names.push(key);
  return names.length < 2 ? null : names.join("+");
}

/**
 * One recording: its key presses and releases, in order. It follows the Super key by its own
 * presses and releases, since the engine's key events leave it out of their modifier state.
 */
export class HotkeyRecorder {
  private superDown = false;

  /** A key pressed: the combination that ends the recording, or nothing. */
  keyDown(e: KeyPress): string | null {
    if (SUPER_KEYS.has(e.key)) this.superDown = true;
    return formatHotkey(e, this.superDown);
  }

  keyUp(e: Pick<KeyPress, "key">) {
    if (SUPER_KEYS.has(e.key)) this.superDown = false;
  }

  /** The window lost the focus: its releases go elsewhere, so no key counts as held. */
  reset() {
    this.superDown = false;
  }
}

export const HOTKEY_HINT_RECORDING = "Press any modifier + key combination (e.g. Alt+Space)";
export const HOTKEY_HINT_IDLE =
  "Click Record to capture a hotkey, or type manually (e.g. Alt+Space, Ctrl+Shift+K)";

/** The text of a rejected change_hotkey: the rejection text, an error's message, or a fallback. */
export function rejectionText(err: unknown, fallback: string): string {
  if (typeof err === "string") return err;
  if (err instanceof Error && err.message) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string")
    return (err as { message: string }).message;
  return fallback;
}

/** The rejection as text, or its JSON when it is neither a text nor an error. */
export function rejectionTextOrJson(err: unknown): string {
  const text = rejectionText(err, "");
  if (text) return text;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

export function normalizeOverlayTheme(theme: string | undefined | null): "dark" | "light" | "transparent" {
  return theme === "light" ? "light" : theme === "transparent" ? "transparent" : "dark";
}
