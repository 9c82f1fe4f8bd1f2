import { useLayoutEffect, useMemo, useState, type RefObject } from 'react';

/** Lists shorter than this are drawn whole. */
export const VIRTUAL_THRESHOLD = 120;
const OVERSCAN_PX = 600;

export interface VirtualWindow {
  start: number; // first drawn item
  end: number; // one past the last drawn item
  before: number; // height of the items above, in px
  after: number; // height of the items below
}

/**
 * Which items of a list of known heights lie in (or near) the visible part of `scroller`, the
 * element that scrolls them; `list` is the element holding the items. A short list is drawn whole.
 */
export function useVirtualWindow(
  heights: number[],
  scroller: RefObject<HTMLElement | null>,
  list: RefObject<HTMLElement | null>,
): VirtualWindow {
  const offsets = useMemo(() => {
    const out = new Array<number>(heights.length + 1);
    out[0] = 0;
    for (let i = 0; i < heights.length; i++) out[i + 1] = out[i] + heights[i];
    return out;
  }, [heights]);
  const total = offsets[heights.length];
  const virtual = heights.length >= VIRTUAL_THRESHOLD;
  // Until the scroller is measured, the window's height: the first render then draws about the
  // rows that will be on screen, not a fixed guess.
  const [view, setView] = useState(() => ({ top: 0, height: window.innerHeight || 1200 }));

  // Measured before the browser paints, so the first frame already draws the rows on screen.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!virtual || !el) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const listTop = list.current ? list.current.offsetTop - el.offsetTop : 0;
      const top = el.scrollTop - listTop;
      const height = el.clientHeight;
      // Unchanged: no new state, so no second render of the list.
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    el.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      el.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [virtual, scroller, list, total]);

  if (!virtual) return { start: 0, end: heights.length, before: 0, after: 0 };
  const lo = Math.max(0, view.top - OVERSCAN_PX);
  const hi = view.top + view.height + OVERSCAN_PX;
  let start = upperBound(offsets, lo) - 1;
  start = Math.max(0, Math.min(start, heights.length));
  let end = upperBound(offsets, hi);
  end = Math.max(start, Math.min(end, heights.length));
  return { start, end, before: offsets[start], after: total - offsets[end] };
}

// The first index whose offset is greater than `value`.
function upperBound(offsets: number[], value: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
