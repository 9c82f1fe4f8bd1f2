// Splits Markdown into the units the view parses one by one: its top-level blocks at blank lines
// outside fenced code, so a streaming answer can keep its finished blocks and parse only the last
// one again, and a block too big for one frame's work cut further at line ends.
//
// The parser's cost is not linear in every shape of text (deep nesting, long runs of unmatched
// brackets or emphasis marks, rows of thousands of cells take it seconds to minutes for a few
// kilobytes), so each unit is also bounded in what it may ask of the parser (`guardBlock`).

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/** Whether `line` closes the fence opened with `fence`. */
function closes(fence: string, line: string): boolean {
  const close = FENCE.exec(line);
  return !!close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1];
}

/** The characters that open or close inline constructs whose matching the parser searches for. */
const MARKS = /[*_~[\]`<]/g;

function countMarks(line: string): number {
  MARKS.lastIndex = 0;
  let n = 0;
  while (MARKS.exec(line)) n++;
  return n;
}

function countPipes(line: string): number {
  let n = 0;
  for (let at = line.indexOf('|'); at >= 0; at = line.indexOf('|', at + 1)) n++;
  return n;
}

// A unit beyond any of these is cut before the next line that starts at the margin (a paragraph's
// line, a list's next item, a table's row), and at any line once twice over. Ordinary answers stay
// far below them, so their blocks are never cut. Code is cheaper to parse and cut at any line. A
// table costs the parser far more per character than text (about 0.1 ms a cell), so its unit is
// bounded in cells: a unit of 500 cells parses in about as long as 16 KB of prose.
export const UNIT_LIMITS = {
  lines: 400,
  chars: 16 * 1024,
  marks: 1000,
  tableCells: 500,
  codeLines: 1000,
  codeChars: 48 * 1024,
};

const TABLE_DELIMITER = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const CONTINUES = /^( {2,}|\t)/;

interface Scan {
  fence: string | null; // the open fence
  fenceLine: string; // the line that opened it
  blank: boolean; // the last line was blank (outside code)
  start: number; // where the current unit starts in the text
  prefix: string; // what the current unit is parsed with in front: a cut fence's or table's opening
  lines: number;
  chars: number;
  marks: number;
  cells: number; // the cell separators of a table's rows in the unit
  blockLine: number; // the line's index in its block
  firstLine: string; // the block's first line
  head: string; // the block's table head (its first two lines), when it is a table
  sized: boolean; // a block was cut for its size
}

function newScan(): Scan {
  return {
    fence: null,
    fenceLine: '',
    blank: false,
    start: 0,
    prefix: '',
    lines: 0,
    chars: 0,
    marks: 0,
    cells: 0,
    blockLine: 0,
    firstLine: '',
    head: '',
    sized: false,
  };
}

function tooBig(s: Scan, line: string): boolean {
  const L = UNIT_LIMITS;
  if (s.fence) return s.lines >= L.codeLines || s.chars >= L.codeChars;
  const over = s.lines >= L.lines || s.chars >= L.chars || s.marks >= L.marks || s.cells >= L.tableCells;
  if (!over) return false;
  const atMargin = line !== '' && line[0] !== ' ' && line[0] !== '\t';
  return (
    atMargin || s.lines >= 2 * L.lines || s.chars >= 2 * L.chars || s.marks >= 2 * L.marks || s.cells >= 2 * L.tableCells
  );
}

function cutAt(s: Scan, text: string, at: number, units: string[], prefix: string) {
  if (at > s.start) units.push(s.prefix + text.slice(s.start, at));
  s.start = at;
  s.prefix = prefix;
  s.lines = 0;
  s.chars = 0;
  s.marks = 0;
  s.cells = 0;
}

/** The prefix a unit cut out of the current block is parsed with, so that it keeps its kind. */
function continuation(s: Scan): string {
  return s.fence ? s.fenceLine + '\n' : s.head;
}

/** Takes the line at [pos, end) into the scan, cutting a unit before it (or in it) when due. */
function step(s: Scan, text: string, pos: number, end: number, units: string[]) {
  const line = text.slice(pos, end);
  const wasFence = s.fence;
  const open = FENCE.exec(line);
  if (s.fence) {
    if (closes(s.fence, line)) s.fence = null;
  } else if (open) {
    s.fence = open[1];
    s.fenceLine = line;
  }
  const isBlank = !s.fence && line.trim() === '';
  // A block ends at the first non-blank line after a blank one, unless that line continues a list
  // item or indented code (then the block stays whole).
  if (!isBlank && s.blank && !CONTINUES.test(line) && pos > s.start) {
    cutAt(s, text, pos, units, '');
    s.blockLine = 0;
    s.head = '';
  } else if (pos > s.start) {
    const after = s.fence;
    s.fence = wasFence; // the limits of the text before this line
    const cut = tooBig(s, line) || line.length > UNIT_LIMITS.chars;
    if (cut) {
      s.sized = true;
      cutAt(s, text, pos, units, continuation(s));
    }
    s.fence = after;
  }
  if (line.length > UNIT_LIMITS.chars) {
    // One line longer than a unit: in pieces of the limit, each a unit of its own.
    s.sized = true;
    const prefix = wasFence ? s.fenceLine + '\n' : '';
    for (let at = pos + UNIT_LIMITS.chars; at < end; at += UNIT_LIMITS.chars) cutAt(s, text, at, units, prefix);
  }
  if (s.blockLine === 0) s.firstLine = line;
  else if (s.blockLine === 1 && !wasFence && !s.fence && s.firstLine.includes('|') && TABLE_DELIMITER.test(line))
    s.head = s.firstLine + '\n' + line + '\n';
  s.blockLine++;
  // Of a line cut in pieces, only its last piece is in the current unit.
  const tail = s.start > pos ? text.slice(s.start, end) : line;
  s.lines++;
  s.chars += tail.length + 1;
  if (!wasFence && !open) s.marks += countMarks(tail);
  if (s.head) s.cells += countPipes(tail);
  s.blank = isBlank;
}

/**
 * The units of a text that grows at its end while it streams: each call scans only what was added
 * since the last (from the start of its last line), so a long answer costs linear time over its
 * whole stream. A text that does not extend the last one is split anew.
 */
export class BlockCutter {
  private text = '';
  private pos = 0; // the start of the first line not yet taken into the scan
  private scan = newScan();
  private done: string[] = []; // the units before the scan's current one
  /** A block of the last text was cut for its size (so its units are not its blocks). */
  sized = false;

  update(text: string): string[] {
    if (!text.startsWith(this.text)) {
      this.pos = 0;
      this.scan = newScan();
      this.done = [];
    }
    this.text = text;
    for (let end = text.indexOf('\n', this.pos); end >= 0; end = text.indexOf('\n', this.pos)) {
      step(this.scan, text, this.pos, end, this.done);
      this.pos = end + 1;
    }
    // The unfinished last line, taken into a copy of the scan.
    const scan = { ...this.scan };
    const units = this.done.slice();
    if (this.pos < text.length) step(scan, text, this.pos, text.length, units);
    if (scan.start < text.length) units.push(scan.prefix + text.slice(scan.start));
    this.sized = scan.sized;
    return units;
  }
}

export function splitBlocks(text: string): string[] {
  return new BlockCutter().update(text);
}

// Nesting: beyond this many containers (block quotes, list items) on a line the marker that
// would open one more is escaped, so the rest of the line is shown as its text.
export const MAX_DEPTH = 16;
// A paragraph or cell with more marks than this, or a line with more cells, is shown as text.
export const MAX_RUN_MARKS = 500;
export const MAX_CELLS = 100;

const CONTAINER = /^(?:>|[-+*](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))/;

/**
 * The line with the container that would go beyond `MAX_DEPTH` escaped. `open` bounds how many
 * containers the line can continue by its indentation (those open after the line before).
 * Returns the line, the containers it is in, and whether it opens a list item.
 */
function boundLine(line: string, open: number): { line: string; depth: number; item: boolean } {
  let i = 0;
  let column = 0;
  while (line[i] === ' ' || line[i] === '\t') {
    column += line[i] === '\t' ? 4 - (column % 4) : 1;
    i++;
  }
  // A line goes on in an open list item only when indented to its content (2 columns or more).
  let depth = Math.min(Math.floor(column / 2), open);
  let item = false;
  for (;;) {
    const marker = CONTAINER.exec(line.slice(i, i + 11));
    if (!marker) break;
    const end = i + marker[0].length;
    if (depth >= MAX_DEPTH) {
      // Escape the marker's last character: "\-", "\>", "12\.".
      return { line: line.slice(0, end - 1) + '\\' + line.slice(end - 1), depth, item };
    }
    depth++;
    if (marker[0] !== '>') item = true;
    i = end;
    while (line[i] === ' ' || line[i] === '\t') i++;
  }
  return { line, depth, item };
}

/**
 * What a unit is parsed as: the text with nesting beyond `MAX_DEPTH` escaped, or, when it holds a
 * paragraph with more than `MAX_RUN_MARKS` marks or a line of more than `MAX_CELLS` cells, nothing
 * at all (`plain`: shown as its text). Code in fences is left as it is.
 */
export function guardBlock(text: string): { text: string; plain: boolean } {
  const lines = text.split('\n');
  let fence: string | null = null;
  let open = 0;
  let run = 0;
  let changed = false;
  let table = false;
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    if (fence) {
      if (closes(fence, line)) fence = null;
      continue;
    }
    const opened = FENCE.exec(line);
    if (opened) {
      fence = opened[1];
      run = 0;
      continue;
    }
    if (line.trim() === '') {
      run = 0;
      continue;
    }
    const bounded = boundLine(line, open);
    // A line without markers may be a paragraph's lazy continuation, which closes nothing.
    if (bounded.depth > open || bounded.item || /^\s*>/.test(line)) open = bounded.depth;
    if (bounded.line !== line) {
      lines[n] = bounded.line;
      changed = true;
    }
    if (n === 1 && lines[0].includes('|') && TABLE_DELIMITER.test(line)) table = true;
    const marks = countMarks(line);
    // Each list item, heading and table row is a paragraph of its own; other lines go on the last.
    run = bounded.item || table || /^\s*#/.test(line) ? marks : run + marks;
    if (run > MAX_RUN_MARKS) return { text, plain: true };
    if (line.length > MAX_CELLS && line.split('|').length - 1 > MAX_CELLS) return { text, plain: true };
  }
  return { text: changed ? lines.join('\n') : text, plain: false };
}

const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const INDENTED_FENCE = /^[ \t]+(?:`{3,}|~{3,})/;

/**
 * Whether the blocks of `text`, each parsed on its own, make the same document as the whole text
 * parsed once. Errs towards "no": anything that can tie one block to another, or that the splitter
 * could cut where the parser does not end a block, answers false. Outside fenced code that is a
 * link or footnote definition or reference (`]:`, `[^`), a line starting with HTML (some HTML
 * blocks run on over blank lines), a list item opening a block right after a block with a list in
 * it (the two would be one list, loose, in a single parse), a fence opened with indentation (a
 * list item's fence can end with its item, where the splitter still sees it open) and a backtick
 * fence whose info has a backtick (no fence to the parser, one to the splitter).
 */
export function blocksStandAlone(text: string): boolean {
  let fence: string | null = null;
  let blockHasList = false;
  let previousHasList = false;
  let blank = true;
  for (const line of text.split('\n')) {
    if (fence) {
      if (closes(fence, line)) fence = null;
      continue;
    }
    if (line.trim() === '') {
      blank = true;
      continue;
    }
    if (blank && !/^( {2,}|\t)/.test(line)) {
      // The first line of a block as splitBlocks cuts them.
      previousHasList = blockHasList;
      blockHasList = false;
      if (LIST_ITEM.test(line) && previousHasList) return false;
    }
    blank = false;
    const open = FENCE.exec(line);
    if (open) {
      if (INDENTED_FENCE.test(line)) return false;
      if (open[1][0] === '`' && line.slice(line.indexOf(open[1]) + open[1].length).includes('`')) return false;
      fence = open[1];
      continue;
    }
    if (line.includes(']:') || line.includes('[^') || /^\s*</.test(line) || INDENTED_FENCE.test(line)) return false;
    if (LIST_ITEM.test(line)) blockHasList = true;
  }
  return true;
}

const FENCE_LINE = /^(`{3,}|~{3,})([\w+#.-]*)[ \t]*\n/;

/**
 * A unit that is one fenced code block and nothing else, as the parser reads it: its language (as
 * the view labels it) and its code (the block's text, without the line end before the closing
 * fence). Null for anything else, and for what the parser would change (an indented fence, an
 * info string with spaces, escapes or entities, carriage returns, NUL), so that such a unit, and
 * the growing last unit of a long block while it streams, skips the Markdown parse.
 */
export function codeUnit(text: string): { language: string; code: string } | null {
  const open = FENCE_LINE.exec(text);
  if (!open || text.includes('\r') || text.includes('\0')) return null;
  const fence = open[1];
  const info = open[2];
  if (fence[0] === '`' && info.includes('`')) return null;
  const start = open[0].length;
  let end = text.length;
  for (let at = start; at < text.length; ) {
    const feed = text.indexOf('\n', at);
    const line = text.slice(at, feed < 0 ? text.length : feed);
    if (closes(fence, line)) {
      if (text.slice(feed < 0 ? text.length : feed).trim() !== '') return null;
      end = at;
      break;
    }
    if (feed < 0) break;
    at = feed + 1;
  }
  let code = text.slice(start, end);
  // The parser's code has no line end after its last line (a block closed or at the text's end).
  if (code.endsWith('\n')) code = code.slice(0, -1);
  return { language: /^\w+/.exec(info)?.[0] ?? 'text', code };
}
