// Data a page keeps between two showings of it. The history and usage pages hold lists of
// thousands of rows that take a while to load; kept, the list is drawn at once when the page is
// shown again while a fresh load runs behind it. Only what a page set is kept, never its initial
// value, so a page shown for the first time still loads with its spinner.
import { useCallback, useState, type SetStateAction } from 'react';

const kept = new Map<string, unknown>();
// Loads started before their page was first shown, until a page takes them or they are kept.
const early = new Map<string, Promise<unknown>>();
// Keys whose kept value a preload set and no page has drawn yet.
const preloaded = new Set<string>();

/**
 * useState whose value outlives the component under `key`: a later mount starts from the last
 * value set. The third item tells whether the mount found such a value.
 */
export function useKeptState<T>(key: string, initial: T): [T, (action: SetStateAction<T>) => void, boolean] {
  const [found] = useState(() => {
    preloaded.delete(key);
    return kept.has(key);
  });
  const [value, setValue] = useState<T>(() => (kept.has(key) ? (kept.get(key) as T) : initial));
  const set = useCallback(
    (action: SetStateAction<T>) => {
      preloaded.delete(key);
      if (typeof action !== 'function') {
        // Kept at once: a load that answers after the page was left still refreshes what is kept.
        kept.set(key, action);
        setValue(action);
        return;
      }
      setValue((previous) => {
        const next = (action as (p: T) => T)(previous);
        kept.set(key, next);
        return next;
      });
    },
    [key],
  );
  return [value, set, found];
}

/**
 * Starts the load of what a page keeps under `key` before the page is shown: its answer is kept
 * as if the page had set it, unless the page has taken the load over meanwhile (`takePreload`).
 * Nothing happens when a value is kept already or such a load runs.
 */
export function preload<T>(key: string, load: () => Promise<T>): void {
  if (kept.has(key) || early.has(key)) return;
  const running = load();
  early.set(key, running);
  const settle = (value?: { got: T }) => {
    if (early.get(key) !== running) return;
    early.delete(key);
    if (value && !kept.has(key)) {
      kept.set(key, value.got);
      preloaded.add(key);
    }
  };
  running.then((got) => settle({ got }), () => settle());
}

/**
 * The preload of `key` that is still running, for the page to wait for instead of a load of its
 * own (once: the preload no longer keeps its answer).
 */
export function takePreload<T>(key: string): Promise<T> | undefined {
  const running = early.get(key) as Promise<T> | undefined;
  early.delete(key);
  return running;
}

/**
 * Forgets what preloads set that no page has drawn yet, and the answers of those still running:
 * the stored data has changed since (a prompt answered, conversations deleted), so the first
 * showing loads afresh, as it would without them.
 */
export function dropPreloads(): void {
  for (const key of preloaded) kept.delete(key);
  preloaded.clear();
  early.clear();
}

/** Runs `fn` once the document is visible (at once when it is); the returned function cancels it. */
export function whenVisible(fn: () => void): () => void {
  if (document.visibilityState === 'visible') {
    fn();
    return () => {};
  }
  const onChange = () => {
    if (document.visibilityState !== 'visible') return;
    document.removeEventListener('visibilitychange', onChange);
    fn();
  };
  document.addEventListener('visibilitychange', onChange);
  return () => document.removeEventListener('visibilitychange', onChange);
}

/** Forgets every kept value and preload (tests start from a fresh page). */
export function forgetKeptState(): void {
  kept.clear();
  early.clear();
  preloaded.clear();
}

/**
 * Runs `fn` once the next frame has been painted; the returned function cancels it. A page that
 * draws what it kept refreshes it after that frame, so the refresh's answer (megabytes to parse)
 * does not hold back the frame that shows the page.
 */
export function afterNextPaint(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}
