// Text the engine would take seconds to lay out, given places where it can do so in parts.
//
// Measured in the page's engine on a paragraph of 16 KB: one word without a space 60 ms (and again
// on every change of the paragraph), a word of accented letters 0.6-0.9 s, one letter with 16,000
// combining marks 1.4 s (the time grows with the square of the marks on one letter), text of
// Hebrew, Arabic and Latin words 0.1-0.2 s on every change (bidirectional text is reordered over
// the whole paragraph for each of its lines). So, outside code:
// - a run of more than LONG_RUN characters without a space gets a line break opportunity (`wbr`,
//   which adds no character: the text and what is copied stay the same) every RUN_PIECE
//   characters, moved past the marks that follow a letter (at most RUN_PIECE of them): the run is
//   measured in pieces, and a letter's marks are split only where there are more than that. A run
//   of Latin-1 letters only (measured quickly, but still laid out again whole on every change)
//   gets one every SIMPLE_RUN_PIECE, which keeps the elements of a 5 MB word in bounds. The run is
//   held in a `long-run` span that may break between any two letters: a line broken inside a
//   piece would otherwise end at the piece's end, however short the rest, which left ragged
//   lines through a long address;
// - a paragraph of more than BIDI_PIECE characters holding right-to-left text is laid out in
//   blocks of about that size, cut at a space, so that a change lays out only its block;
// - a paragraph of more than LONG_TEXT characters is laid out only near the visible area
//   (`content-visibility: auto`, with an estimate of its height until it has been laid out): the
//   units of a reply of megabytes of text then cost their layout only when seen.
// - a paragraph, list item, heading or cell holding right-to-left text takes its direction from
//   its first strong letter (`dir="auto"`): laid out left to right, an Arabic or Hebrew sentence
//   with a Latin word in it read in the wrong order, its full stop at the wrong end.
// Ordinary text has none of these, and is left exactly as it was.
import type { Element, ElementContent, Root, Text } from 'hast';

export const LONG_RUN = 256;
export const RUN_PIECE = 32;
export const SIMPLE_RUN_PIECE = 256;
export const BIDI_PIECE = 2048;
export const LONG_TEXT = 4096;

const RUN = new RegExp(`\\S{${LONG_RUN + 1},}`, 'g');
const MARK = /[\p{M}\uDC00-\uDFFF]/u; // a combining mark, or the second half of a surrogate pair
const BEYOND_LATIN1 = /[^\u0000-\u00ff]/;
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u200F\u202B\u202E\u2067]/;
// Elements whose text is left alone: code (shown by CodeBlock or as inline code, from its text).
const KEEP = new Set(['code', 'pre']);
// Elements that hold only inline content, so that their children can be put into blocks.
const PARAGRAPHS = new Set(['p', 'td', 'th', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
// Elements that take the direction of their text.
const DIRECTED = new Set([...PARAGRAPHS, 'li']);

const wbr = (): Element => ({ type: 'element', tagName: 'wbr', properties: {}, children: [] });

/** The text with a break opportunity in each of its long runs every RUN_PIECE characters. */
export function breakRuns(value: string): ElementContent[] | null {
  RUN.lastIndex = 0;
  let match = RUN.exec(value);
  if (!match) return null;
  const out: ElementContent[] = [];
  let from = 0;
  for (; match; match = RUN.exec(value)) {
    if (match.index > from) out.push({ type: 'text', value: value.slice(from, match.index) } satisfies Text);
    from = match.index;
    const end = match.index + match[0].length;
    const run: ElementContent[] = [];
    const step = BEYOND_LATIN1.test(match[0]) ? RUN_PIECE : SIMPLE_RUN_PIECE;
    for (let at = match.index + step; at < end; at += step) {
      const base = at;
      while (at < end && at - base < RUN_PIECE && MARK.test(value[at])) at++;
      if (at >= end) break;
      run.push({ type: 'text', value: value.slice(from, at) } satisfies Text, wbr());
      from = at;
    }
    run.push({ type: 'text', value: value.slice(from, end) });
    from = end;
    out.push({ type: 'element', tagName: 'span', properties: { className: ['long-run'] }, children: run });
  }
  if (from < value.length) out.push({ type: 'text', value: value.slice(from) });
  return out;
}

function textLength(node: ElementContent): number {
  if (node.type === 'text') return node.value.length;
  if (node.type !== 'element') return 0;
  let n = 0;
  for (const child of node.children) n += textLength(child);
  return n;
}

function hasRightToLeft(node: ElementContent): boolean {
  if (node.type === 'text') return RIGHT_TO_LEFT.test(node.value);
  return node.type === 'element' && node.children.some(hasRightToLeft);
}

/** The paragraph's children in blocks of about BIDI_PIECE characters, cut at spaces in its text. */
function inBlocks(children: ElementContent[]): ElementContent[] {
  const blocks: ElementContent[] = [];
  let block: ElementContent[] = [];
  let size = 0;
  const close = () => {
    if (block.length) blocks.push({ type: 'element', tagName: 'span', properties: { className: ['block'] }, children: block });
    block = [];
    size = 0;
  };
  for (const child of children) {
    if (child.type !== 'text') {
      block.push(child);
      size += textLength(child);
      if (size >= BIDI_PIECE) close();
      continue;
    }
    let value = child.value;
    while (size + value.length > BIDI_PIECE) {
      const space = value.indexOf(' ', Math.max(0, BIDI_PIECE - size));
      if (space < 0) break;
      block.push({ type: 'text', value: value.slice(0, space + 1) });
      close();
      value = value.slice(space + 1);
    }
    if (value) {
      block.push({ type: 'text', value });
      size += value.length;
    }
  }
  close();
  return blocks;
}

function bound(parent: Root | Element) {
  const children: ElementContent[] = [];
  let changed = false;
  for (const child of parent.children as ElementContent[]) {
    if (child.type === 'text') {
      const parts = breakRuns(child.value);
      if (parts) {
        children.push(...parts);
        changed = true;
        continue;
      }
    } else if (child.type === 'element' && !KEEP.has(child.tagName)) {
      bound(child);
    }
    children.push(child);
  }
  if (changed) parent.children = children;
  if (parent.type !== 'element' || !DIRECTED.has(parent.tagName)) return;
  const rightToLeft = hasRightToLeft(parent);
  if (rightToLeft) parent.properties.dir = 'auto';
  if (!PARAGRAPHS.has(parent.tagName)) return;
  const length = textLength(parent);
  if (length > BIDI_PIECE && rightToLeft) parent.children = inBlocks(parent.children);
  if (parent.tagName === 'p' && length > LONG_TEXT)
    // About 80 characters a line until it has been laid out once.
    parent.properties.style = `content-visibility: auto; contain-intrinsic-size: auto ${Math.ceil(length / 80) * 1.625}em`;
}

/** The rehype plugin. */
export function rehypeTextLayout() {
  return (tree: Root) => bound(tree);
}
