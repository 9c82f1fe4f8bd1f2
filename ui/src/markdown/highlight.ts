// Syntax highlighting for CodeBlock, bounded in time per frame, and the pieces a block's code is
// shown in.
//
// The highlighter (refractor, Prism's grammars) turns code into a tree of token spans; it costs
// about 2 ms per KB of JavaScript and cannot be interrupted, and turning its tree into elements
// is cheap only when each distinct list of token classes is styled once. So code up to
// `WHOLE_CHARS` (any ordinary block) is highlighted whole as it renders, as it always was, and
// longer code is highlighted in slices of about `SLICE_CHARS`, as many as fit in `TICK_MS` after
// each frame; the part not highlighted yet is shown as plain text in the same font and colour.
//
// The engine lays out code (its line ends kept) at about 0.1 ms a line, and a block again whole
// when any of it changes: a streaming answer's last block of 48 KB took 100-300 ms on every frame.
// So the code is shown in pieces of at most `PIECE_LINES` lines or about `PIECE_CHARS`, each a
// block of its own cut at a line end (which looks the same: a line end closing a block adds no
// empty line), and a change lays out only the pieces it is in. Slices are made of whole pieces; a
// slice is kept up to its last piece end that no token runs across (a comment or template string
// cut short would colour the rest wrongly), and a slice that reaches the end of the code is done
// again if the code grows (a streaming answer's last block).
import { createStyleObject } from 'react-syntax-highlighter/dist/esm/create-element';
import type { CSSProperties } from 'react';

export type Scheme = Record<string, CSSProperties>;

interface HastText {
  type: 'text';
  value: string;
}
interface HastElement {
  type: 'element';
  tagName: string;
  properties: { className?: string[] };
  children: HastNode[];
}
type HastNode = HastText | HastElement;

export interface Highlighter {
  highlight(code: string, language: string): HastNode[];
  registered(language: string): boolean;
}

/** One run of text of one kind: `classes` is the token's class list ('' for plain text). */
export interface Segment {
  text: string;
  classes: string;
}

// Code up to this size is highlighted whole in the render that shows it.
export const WHOLE_CHARS = 8 * 1024;
// What one step of a long block's highlighting takes on at least (whole pieces).
export const SLICE_CHARS = 4 * 1024;
// A slice without a piece end free of tokens running across grows by a piece up to this size
// (each time highlighted again from its start) before it is kept as it is anyway.
const SLICE_MAX_CHARS = 2 * SLICE_CHARS;
// The highlighting of long blocks done after one frame, ms (at least one slice).
export const TICK_MS = 8;
// A piece of code ends at the first line end past either; a line longer than LONG_LINE_CHARS
// (only in code beyond WHOLE_CHARS) is cut every LONG_LINE_CHARS.
export const PIECE_LINES = 64;
export const PIECE_CHARS = 4 * 1024;
const LONG_LINE_CHARS = 2 * PIECE_CHARS;

// ---------------------------------------------------------------------------------------------
// The highlighter, loaded on first use as a chunk of its own (the full grammar set).

let loaded: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;
const waiting = new Set<() => void>();

export function highlighter(): Highlighter | null {
  return loaded;
}

/** Loads the highlighter once; `onLoad` runs when it is there (not when it already was). */
export function loadHighlighter(onLoad?: () => void): () => void {
  if (loaded) return () => {};
  if (onLoad) waiting.add(onLoad);
  loading ??= import('refractor').then((module) => {
    loaded = ((module as { default?: Highlighter }).default ?? module) as Highlighter;
    for (const done of waiting) done();
    waiting.clear();
    return loaded;
  });
  return () => {
    if (onLoad) waiting.delete(onLoad);
  };
}

/** For tests: a highlighter in place of the lazily loaded one. */
export function setHighlighterForTests(h: Highlighter | null) {
  loaded = h;
}

/** Whether `language` is highlighted at all (a language the highlighter does not know is not). */
export function highlights(h: Highlighter, language: string): boolean {
  return language !== 'text' && h.registered(language);
}

// ---------------------------------------------------------------------------------------------
// The highlighter's tree as segments

/** The tree's text runs, each with the classes of all the tokens around it (without repeats). */
function flatten(nodes: HastNode[], classes: string[], out: Segment[]) {
  for (const node of nodes) {
    if (node.type === 'text') {
      if (node.value) out.push({ text: node.value, classes: classes.join(' ') });
    } else {
      const own = node.properties.className ?? [];
      const inner = classes.length ? [...new Set([...classes, ...own])] : own;
      flatten(node.children, inner, out);
    }
  }
}

/** `code` highlighted as `language`, as segments. */
export function highlightSegments(h: Highlighter, code: string, language: string): Segment[] {
  const segments: Segment[] = [];
  flatten(h.highlight(code, language), [], segments);
  return segments;
}

/** The segments cut at the offsets `ends` (ascending, the last their whole length). */
export function splitSegments(segments: readonly Segment[], ends: readonly number[]): Segment[][] {
  const out: Segment[][] = [];
  let piece: Segment[] = [];
  let at = 0;
  let k = 0;
  for (const segment of segments) {
    let from = 0;
    while (k < ends.length && ends[k] < at + segment.text.length) {
      const cut = ends[k] - at;
      if (cut > from) piece.push({ text: segment.text.slice(from, cut), classes: segment.classes });
      out.push(piece);
      piece = [];
      from = cut;
      k++;
    }
    if (from < segment.text.length)
      piece.push(from ? { text: segment.text.slice(from), classes: segment.classes } : segment);
    at += segment.text.length;
    if (k < ends.length && ends[k] === at) {
      out.push(piece);
      piece = [];
      k++;
    }
  }
  while (k++ < ends.length) out.push([]);
  return out;
}

/**
 * The offsets in a slice highlighted as `nodes` after which it may be cut: where no top-level
 * token runs across, and not after the start of a token that runs over a line end to the slice's
 * end (it may have been cut short).
 */
function safeCuts(nodes: HastNode[], length: number): (at: number) => boolean {
  const spans: [number, number][] = [];
  let at = 0;
  let open = length + 1; // where a token running to the end over a line end starts
  for (const node of nodes) {
    const text = textOf(node);
    if (node.type === 'element') {
      if (text.length > 1) spans.push([at, at + text.length]);
      if (at + text.length === length && text.includes('\n')) open = at;
    }
    at += text.length;
  }
  return (cut) => cut <= open && !spans.some(([from, to]) => from < cut && cut < to);
}

function textOf(node: HastNode): string {
  if (node.type === 'text') return node.value;
  let text = '';
  for (const child of node.children) text += textOf(child);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Pieces

/** Where the piece of `code` starting at `start` ends, or -1 when it is the unfinished last one. */
function pieceEnd(code: string, start: number): number {
  let at = start;
  for (let lines = 0; ; ) {
    const feed = code.indexOf('\n', at);
    const lineEnd = feed < 0 ? code.length : feed + 1;
    if (lineEnd - at > LONG_LINE_CHARS) return at > start ? at : start + LONG_LINE_CHARS;
    if (feed < 0) return -1;
    at = lineEnd;
    if (++lines >= PIECE_LINES || at - start >= PIECE_CHARS) return at;
  }
}

/** The ends of a growing code's pieces, found anew only from the last finished piece on. */
export class PieceCutter {
  private code = '';
  private finished: number[] = []; // ends that later text cannot move

  ends(code: string): number[] {
    if (!code.startsWith(this.code)) this.finished = [];
    this.code = code;
    for (let start = this.finished.at(-1) ?? 0; ; ) {
      const end = pieceEnd(code, start);
      if (end < 0 || end >= code.length) break;
      this.finished.push(end);
      start = end;
    }
    const last = this.finished.at(-1) ?? 0;
    return last < code.length ? [...this.finished, code.length] : this.finished.slice();
  }
}

// ---------------------------------------------------------------------------------------------
// Styles: one style object per scheme and class list, as the highlighter's own renderer gives it
// (its rule for combining the classes of nested tokens), and the class names it keeps.

const styles = new WeakMap<Scheme, { selectors: Set<string>; byClasses: Map<string, TokenStyle> }>();

export interface TokenStyle {
  className: string | undefined;
  style: CSSProperties;
}

export function tokenStyle(scheme: Scheme, classes: string): TokenStyle {
  let cached = styles.get(scheme);
  if (!cached) {
    const selectors = new Set<string>();
    for (const selector of Object.keys(scheme)) for (const name of selector.split('.')) selectors.add(name);
    cached = { selectors, byClasses: new Map() };
    styles.set(scheme, cached);
  }
  let style = cached.byClasses.get(classes);
  if (!style) {
    const list = classes.split(' ');
    const kept = (list.includes('token') ? ['token'] : []).concat(list.filter((c) => !cached.selectors.has(c)));
    style = { className: kept.join(' ') || undefined, style: createStyleObject(list, {}, scheme) };
    cached.byClasses.set(classes, style);
  }
  return style;
}

// ---------------------------------------------------------------------------------------------
// Long code, highlighted slice by slice after the frames

interface Done {
  end: number; // the piece's end in the code it was highlighted in
  segments: Segment[];
  open: boolean; // in a slice that reached the end of the code: done again when the code grows
}

/** The highlighting of one block's code, for as long as the block is on screen. */
export class HighlightJob {
  private code = '';
  private language = '';
  private ends: number[] = [];
  private done: Done[] = []; // of the first pieces

  constructor(private readonly changed: () => void) {}

  /** The highlighted segments of each piece of `ends` in `code` that has them (the first ones). */
  view(code: string, language: string, ends: readonly number[]): Segment[][] {
    const n = this.valid(code, language, ends);
    const out: Segment[][] = [];
    for (let k = 0; k < n; k++) out.push(this.done[k].segments);
    return out;
  }

  private valid(code: string, language: string, ends: readonly number[]): number {
    if (language !== this.language || !this.done.length) return 0;
    const same = code === this.code;
    let n = 0;
    while (n < this.done.length && n < ends.length && ends[n] === this.done[n].end && (same || !this.done[n].open)) n++;
    if (same || n === 0) return n;
    return code.startsWith(this.code.slice(0, this.done[n - 1].end)) ? n : 0;
  }

  /** Takes on `code` cut at `ends`: keeps what is valid for it and asks for the rest. */
  retarget(code: string, language: string, ends: readonly number[]) {
    this.done.length = this.valid(code, language, ends);
    this.code = code;
    this.language = language;
    this.ends = ends.slice();
    if (this.done.length >= this.ends.length) scheduler.remove(this);
    else scheduler.add(this);
  }

  /** Highlights the next slice; false when there is nothing more to do. */
  step(h: Highlighter): boolean {
    const first = this.done.length;
    if (first >= this.ends.length) return false;
    const start = first ? this.ends[first - 1] : 0;
    let last = first;
    while (last < this.ends.length - 1 && this.ends[last] - start < SLICE_CHARS) last++;
    for (;;) {
      const end = this.ends[last];
      const text = this.code.slice(start, end);
      const nodes = h.highlight(text, this.language);
      const open = end >= this.code.length;
      let keep = last;
      if (!open) {
        const safe = safeCuts(nodes, text.length);
        while (keep >= first && !safe(this.ends[keep] - start)) keep--;
        if (keep < first) {
          // No piece end free of tokens running across: take on more, up to a limit.
          if (end - start < SLICE_MAX_CHARS && last < this.ends.length - 1) {
            last++;
            continue;
          }
          keep = last;
        }
      }
      const segments: Segment[] = [];
      flatten(nodes, [], segments);
      const pieceEnds = this.ends.slice(first, keep + 1).map((e) => e - start);
      const pieces = splitSegments(segments, pieceEnds);
      for (let k = first; k <= keep; k++) this.done.push({ end: this.ends[k], segments: pieces[k - first], open });
      return this.done.length < this.ends.length;
    }
  }

  changedNow() {
    this.changed();
  }

  cancel() {
    scheduler.remove(this);
  }
}

/**
 * Runs the jobs of long blocks after each frame for `TICK_MS`, in the order they came (the
 * blocks higher up first), and tells each block that got more slices.
 */
class Scheduler {
  private jobs = new Set<HighlightJob>();
  private pending = false;
  now: () => number = () => performance.now();
  // Runs `tick` once the next frame has been drawn: a task queued from the frame's callback runs
  // after the frame's rendering.
  afterFrame: (tick: () => void) => void = (tick) => requestAnimationFrame(() => setTimeout(tick, 0));

  add(job: HighlightJob) {
    this.jobs.add(job);
    this.request();
  }

  remove(job: HighlightJob) {
    this.jobs.delete(job);
  }

  /** Whether work is waiting. */
  get busy(): boolean {
    return this.jobs.size > 0;
  }

  private request() {
    if (this.pending || !this.jobs.size) return;
    this.pending = true;
    this.afterFrame(() => this.tick());
  }

  /** One round of work: slices of the jobs until `TICK_MS` have gone (at least one slice). */
  tick() {
    this.pending = false;
    const h = loaded;
    if (!h) {
      loadHighlighter(() => this.request());
      return;
    }
    const start = this.now();
    const touched = new Set<HighlightJob>();
    for (const job of this.jobs) {
      touched.add(job);
      let more: boolean;
      do more = job.step(h);
      while (more && this.now() - start < TICK_MS);
      if (!more) this.jobs.delete(job);
      if (this.now() - start >= TICK_MS) break;
    }
    for (const job of touched) job.changedNow();
    this.request();
  }
}

export const scheduler = new Scheduler();
