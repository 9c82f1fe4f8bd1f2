// Splits Markdown into its top-level blocks at blank lines outside fenced code, so a streaming
// answer can keep its finished blocks and parse only the last one again.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/** Whether `line` closes the fence opened with `fence`. */
function closes(fence: string, line: string): boolean {
  const close = FENCE.exec(line);
  return !!close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1];
}

export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let pos = 0;
  let blank = false;
  while (pos <= text.length) {
    let end = text.indexOf('\n', pos);
    if (end < 0) end = text.length;
    const line = text.slice(pos, end);
    const open = FENCE.exec(line);
    if (fence) {
      if (closes(fence, line)) fence = null;
    } else if (open) {
      fence = open[1];
    }
    const isBlank = !fence && line.trim() === '';
    // A block ends at the first non-blank line after a blank one, unless that line continues a
    // list item or indented code (then the block stays whole).
    if (!isBlank && blank && !/^( {2,}|\t)/.test(line) && pos > start) {
      blocks.push(text.slice(start, pos));
      start = pos;
    }
    blank = isBlank;
    pos = end + 1;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks;
}

/**
 * The blocks of `text` given the blocks of an earlier text it extends (streaming appends only):
 * everything before the earlier last block stays as it was, since a block boundary depends only on
 * the lines before it and the first line of the block after it, so only that last block onwards
 * is split again. Any other change splits the whole text.
 */
export function extendBlocks(previous: string, blocks: readonly string[], text: string): string[] {
  if (blocks.length === 0 || !text.startsWith(previous)) return splitBlocks(text);
  const last = blocks[blocks.length - 1];
  const kept = blocks.slice(0, -1);
  for (const block of splitBlocks(text.slice(previous.length - last.length))) kept.push(block);
  return kept;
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
