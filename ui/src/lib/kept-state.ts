// Data a page keeps between two showings of it. The history and usage pages hold lists of
// thousands of rows that take a while to load; kept, the list is drawn at once when the page is
// shown again while a fresh load runs behind it. Only what a page set is kept, never its initial
// value, so a page shown for the first time still loads with its spinner.
import { useCallback, useState, type SetStateAction } from 'react';

const kept = new Map<string, unknown>();

/**
 * useState whose value outlives the component under `key`: a later mount starts from the last
 * value set. The third item tells whether the mount found such a value.
 */
export function useKeptState<T>(key: string, initial: T): [T, (action: SetStateAction<T>) => void, boolean] {
  const [found] = useState(() => kept.has(key));
  const [value, setValue] = useState<T>(() => (kept.has(key) ? (kept.get(key) as T) : initial));
  const set = useCallback(
    (action: SetStateAction<T>) => {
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

/** Forgets every kept value (tests start from a fresh page). */
export function forgetKeptState(): void {
  kept.clear();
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
