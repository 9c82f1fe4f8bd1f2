import { useEffect } from 'react';
import { webview } from '../bridge';
import { readStoredZoom, ZOOM_KEY, zoomAfterKey, zoomText } from '../lib/zoom';

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function apply(factor: number) {
  webview.setZoom(factor).catch(() => {});
}

/** Applies the stored factor once and answers Ctrl+=, Ctrl++, Ctrl+- and Ctrl+0 anywhere in the page. */
export function useWindowZoom() {
  useEffect(() => {
    let factor = readStoredZoom(safeStorage());
    apply(factor);
    const onKey = (e: KeyboardEvent) => {
      const next = zoomAfterKey(factor, e);
      if (next === null) return;
      e.preventDefault();
      factor = next;
      apply(factor);
      try {
        safeStorage()?.setItem(ZOOM_KEY, zoomText(factor));
      } catch {
        // The factor still holds for this run.
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
