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
