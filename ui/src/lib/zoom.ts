// The main window's zoom: factor limits and steps, and its stored text.

export const ZOOM_KEY = "pimvorra-zoom";
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 1.5;

const clampRound = (f: number) => Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, f)) * 10) / 10;

/** The stored factor within 0.5..1.5; 1 for nothing, a non-number or unreadable storage. */
export function readStoredZoom(storage: Pick<Storage, "getItem"> | null | undefined): number {
  let text: string | null = null;
  try {
    text = storage?.getItem(ZOOM_KEY) ?? null;
  } catch {
    return 1;
  }
  if (text === null || text.trim() === "") return 1;
  const n = Number(text);
  if (!Number.isFinite(n)) return 1;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n));
}

/** The factor after a zoom key, or null when the press is not one (it then passes untouched). */
export function zoomAfterKey(
  factor: number,
  e: { key: string; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean },
): number | null {
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return null;
  if (e.key === "=" || e.key === "+") return clampRound(factor + 0.1);
  if (e.key === "-") return clampRound(factor - 0.1);
  if (e.key === "0") return 1;
  return null;
}

/** The shortest decimal text: 1.1, 0.9, and 1 for the default. */
export function zoomText(factor: number): string {
  return String(factor);
}
