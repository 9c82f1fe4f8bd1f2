// Syntax highlighting for CodeBlock, bounded in time per frame.
//
// The highlighter (refractor, Prism's grammars) turns code into a tree of token spans; it costs
// about 2 ms per KB of JavaScript and cannot be interrupted, and turning its tree into elements
// per line is cheap only when each distinct list of token classes is styled once. So code up to
// `WHOLE_CHARS` (any ordinary block) is highlighted whole as it renders, exactly as it always was,
// and longer code is highlighted in slices of about `SLICE_CHARS` cut at line ends, as many
// slices as fit in `TICK_MS` after each frame; the part not highlighted yet is shown as plain
// text in the same font and colour, so the page stays responsive whatever the size of a block.
//
// A slice is kept up to its last line end that no token runs across (a comment or template
// string cut by the slice's end would colour the rest wrongly); the next slice starts there. A
// slice that reaches the end of the code is kept whole but is done again if the code grows (a
// streaming answer's last block).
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
/** A line of code: its segments, the last one ending with the line feed (but the code's last). */
export type Line = Segment[];

// Code up to this size is highlighted whole in the render that shows it.
export const WHOLE_CHARS = 8 * 1024;
// What one step of a long block's highlighting takes on at most (more for one longer line).
export const SLICE_CHARS = 4 * 1024;
// A slice no line end of which is free of tokens running across grows up to this size before it
// is kept whole anyway.
const SLICE_MAX_CHARS = 4 * SLICE_CHARS;
// The highlighting of long blocks done after one frame, ms (at least one slice).
export const TICK_MS = 8;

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
// The highlighter's tree as lines of segments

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

/** The segments cut at line feeds into lines; a text ending in a line feed has no empty last line. */
function toLines(segments: Segment[]): Line[] {
  const lines: Line[] = [];
  let line: Line = [];
  for (const { text, classes } of segments) {
    let from = 0;
    for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', from)) {
      line.push({ text: text.slice(from, at + 1), classes });
      lines.push(line);
      line = [];
      from = at + 1;
    }
    if (from < text.length) line.push({ text: from ? text.slice(from) : text, classes });
  }
  if (line.length) lines.push(line);
  return lines;
}

/** `code` highlighted as `language`, in lines. */
export function highlightLines(h: Highlighter, code: string, language: string): Line[] {
  const segments: Segment[] = [];
  flatten(h.highlight(code, language), [], segments);
  return toLines(segments);
}

/**
 * Where a slice of code highlighted as `nodes` can be cut: the offset after its last line feed
 * that no top-level token runs across, with no token reaching the slice's end from before it (a
 * token cut short by the slice's end). 0 when there is none.
 */
function safeCut(nodes: HastNode[], length: number): number {
  let cut = 0;
  let at = 0;
  for (const node of nodes) {
    const text = textOf(node);
    const end = at + text.length;
    if (node.type === 'text') {
      const feed = text.lastIndexOf('\n');
      if (feed >= 0) cut = at + feed + 1;
    } else if (end === length && text.includes('\n')) {
      // A token running to the slice's end over a line feed may go on after it.
      return cut;
    } else if (text.endsWith('\n')) {
      cut = end;
    }
    at = end;
  }
  return cut;
}

function textOf(node: HastNode): string {
  if (node.type === 'text') return node.value;
  let text = '';
  for (const child of node.children) text += textOf(child);
  return text;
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

export interface Slice {
  end: number; // where the slice ends in the code
  segments: Segment[];
  open: boolean; // it reaches the end of the code: done again when the code grows
}

/** What a block shows: its highlighted slices, then the rest of its code as plain text. */
export interface Highlighted {
  slices: readonly Slice[];
  plain: string;
}

/** The highlighting of one block's code, for as long as the block is on screen. */
export class HighlightJob {
  code = '';
  language = '';
  slices: Slice[] = [];

  constructor(private readonly changed: () => void) {}

  /** The kept slices that are valid for `code` and what is left as plain text. */
  view(code: string, language: string): Highlighted {
    const slices = this.validFor(code, language);
    return { slices, plain: code.slice(slices.at(-1)?.end ?? 0) };
  }

  private validFor(code: string, language: string): Slice[] {
    if (language !== this.language) return [];
    if (code === this.code) return this.slices;
    let n = 0;
    while (n < this.slices.length && !this.slices[n].open) n++;
    const end = n ? this.slices[n - 1].end : 0;
    if (!code.startsWith(this.code.slice(0, end))) return [];
    return n === this.slices.length ? this.slices : this.slices.slice(0, n);
  }

  /** Takes on `code`: keeps what is valid for it and asks for the rest. */
  retarget(code: string, language: string) {
    this.slices = this.validFor(code, language);
    this.code = code;
    this.language = language;
    if (this.done()) scheduler.remove(this);
    else scheduler.add(this);
  }

  done(): boolean {
    return (this.slices.at(-1)?.end ?? 0) >= this.code.length;
  }

  /** Highlights the next slice; false when there is nothing more to do. */
  step(h: Highlighter): boolean {
    const start = this.slices.at(-1)?.end ?? 0;
    if (start >= this.code.length) return false;
    for (let size = SLICE_CHARS; ; size *= 2) {
      const wanted = start + size;
      let end = this.code.length;
      if (wanted < end) {
        // At a line end: the last one before the limit, or the first after it (a long line is cut
        // at the limit only past SLICE_MAX_CHARS).
        const before = this.code.lastIndexOf('\n', wanted - 1);
        const after = this.code.indexOf('\n', wanted);
        end = before >= start ? before + 1 : after >= 0 && after < start + SLICE_MAX_CHARS ? after + 1 : wanted;
      }
      const text = this.code.slice(start, end);
      const nodes = h.highlight(text, this.language);
      const open = end >= this.code.length;
      const cut = open ? text.length : safeCut(nodes, text.length);
      if (cut === 0 && size < SLICE_MAX_CHARS) continue;
      const segments: Segment[] = [];
      flatten(nodes, [], segments);
      let lines = toLines(segments);
      if (cut > 0 && cut < text.length) {
        // The lines before the cut (it is at a line end).
        let n = 0;
        for (let length = 0; length < cut; n++) for (const segment of lines[n]) length += segment.text.length;
        lines = lines.slice(0, n);
      }
      const kept = cut > 0 ? cut : text.length;
      this.slices.push({ end: start + kept, segments: lines.flat(), open });
      return start + kept < this.code.length;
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
