// Splits Markdown into its top-level blocks at blank lines outside fenced code, so a streaming
// answer can keep its finished blocks and parse only the last one again.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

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
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1])
        fence = null;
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
