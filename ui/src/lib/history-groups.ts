// Grouping, search and selection of the history list. Row times are the database's UTC texts
// ("YYYY-MM-DD HH:MM:SS", no zone); everything shown or grouped is in the machine's local time.

import { formatDate } from "./date-format";

export interface ConversationRow {
  id: string;
  title: string;
  provider: string;
  model: string;
  updated_at: string;
}

export type GroupLabel = "Today" | "Yesterday" | "This Week" | "This Month" | "Older";

export interface DateGroup<T extends ConversationRow = ConversationRow> {
  label: GroupLabel;
  conversations: T[];
}

const GROUP_ORDER: GroupLabel[] = ["Today", "Yesterday", "This Week", "This Month", "Older"];

// The digit at `i` as a number; NaN for anything but an ASCII digit, so a bad text gives NaN.
function digitAt(text: string, i: number): number {
  const d = text.charCodeAt(i) - 48;
  return d >= 0 && d <= 9 ? d : Number.NaN;
}

const twoDigits = (text: string, i: number) => digitAt(text, i) * 10 + digitAt(text, i + 1);

/**
 * The instant (ms) of a text that begins "YYYY-MM-DD HH:MM:SS" (or with "T" between date and
 * time), read as UTC; NaN when it does not. Whatever follows the seconds is ignored. Read by hand
 * rather than with a regular expression: the history reads 10,000 of these before it can draw.
 */
export function dbTimeMs(text: string): number {
  if (text.length < 19) return Number.NaN;
  const between = text.charCodeAt(10);
  if (
    text.charCodeAt(4) !== 45 || // -
    text.charCodeAt(7) !== 45 ||
    (between !== 32 && between !== 84) || // blank or T
    text.charCodeAt(13) !== 58 || // :
    text.charCodeAt(16) !== 58
  ) {
    return Number.NaN;
  }
  const year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
  return Date.UTC(
    year,
    twoDigits(text, 5) - 1,
    twoDigits(text, 8),
    twoDigits(text, 11),
    twoDigits(text, 14),
    twoDigits(text, 17),
  );
}

/** The database's UTC time text as an instant (NaN date for an unreadable text). */
export function parseDbTime(text: string): Date {
  return new Date(dbTimeMs(text));
}

function localMidnight(now: Date, daysBack = 0): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack).getTime();
}

/**
 * Non-empty groups in their fixed order, rows in list order. A future time counts as today.
 * `timeOf` gives a row's instant in ms from the row or its position; by default `updated_at` is
 * parsed.
 */
export function groupByDate<T extends ConversationRow>(
  rows: T[],
  now = new Date(),
  timeOf: (row: T, index: number) => number = (row) => dbTimeMs(row.updated_at),
): DateGroup<T>[] {
  const today = localMidnight(now);
  const yesterday = localMidnight(now, 1);
  const weekStart = localMidnight(now, now.getDay());
  const monthStart = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
  const buckets = new Map<GroupLabel, T[]>();
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    const t = timeOf(row, i);
    const label: GroupLabel =
      t >= today ? "Today"
      : t >= yesterday ? "Yesterday"
      : t >= weekStart ? "This Week"
      : t >= monthStart ? "This Month"
      : "Older";
    let list = buckets.get(label);
    if (!list) buckets.set(label, (list = []));
    list.push(row);
  }
  return GROUP_ORDER.filter((l) => buckets.has(l)).map((label) => ({
    label,
    conversations: buckets.get(label)!,
  }));
}

export function formatTimeOfDay(text: string, locale?: string): string {
  const d = parseDbTime(text);
  if (Number.isNaN(d.getTime())) return "";
  return formatDate(d, locale, { hour: "2-digit", minute: "2-digit" });
}

export function formatMonthDay(text: string, locale?: string): string {
  const d = parseDbTime(text);
  if (Number.isNaN(d.getTime())) return "";
  return formatDate(d, locale, { month: "short", day: "numeric" });
}

/** Rows whose title, provider or model contains the trimmed, lower-cased search text. */
export function filterConversations<T extends ConversationRow>(rows: T[], search: string): T[] {
  const query = search.trim().toLowerCase();
  if (!query) return rows;
  return rows.filter(
    (r) =>
      r.title.toLowerCase().includes(query) ||
      r.provider.toLowerCase().includes(query) ||
      r.model.toLowerCase().includes(query),
  );
}

/**
 * The list prepared once for searching and grouping: each row's parsed time, and the lower-cased
 * title, provider and model it is searched by. The search texts are made on the first search, not
 * before the list is first drawn.
 */
export interface IndexedRows<T extends ConversationRow> {
  rows: T[];
  times: Float64Array;
  hay(): string[];
}

/** Rows with their times, in list order. */
export interface TimedRows<T extends ConversationRow> {
  rows: T[];
  times: ArrayLike<number>;
}

export function indexConversations<T extends ConversationRow>(rows: T[]): IndexedRows<T> {
  const times = new Float64Array(rows.length);
  for (let i = 0; i < rows.length; i++) times[i] = dbTimeMs(rows[i].updated_at);
  let hay: string[] | undefined;
  // U+0000 cannot occur in the query after trimming, so no match spans two fields.
  const makeHay = () =>
    rows.map((r) => `${r.title.toLowerCase()}\u0000${r.provider.toLowerCase()}\u0000${r.model.toLowerCase()}`);
  return { rows, times, hay: () => (hay ??= makeHay()) };
}

/** As filterConversations, over a prepared list; each row keeps its time. */
export function filterIndexed<T extends ConversationRow>(index: IndexedRows<T>, search: string): TimedRows<T> {
  const query = search.trim().toLowerCase();
  if (!query) return index;
  const hay = index.hay();
  const rows: T[] = [];
  const times: number[] = [];
  for (let i = 0; i < index.rows.length; i++) {
    if (hay[i].includes(query)) {
      rows.push(index.rows[i]);
      times.push(index.times[i]);
    }
  }
  return { rows, times };
}

const plural = (n: number) => (n === 1 ? "" : "s");

/** "5 conversations", or "1 of 5 conversation" while searching (the counted number decides). */
export function countLine(shown: number, total: number, searching: boolean): string {
  const counted = searching ? shown : total;
  const prefix = searching ? `${shown} of ${total}` : `${total}`;
  return `${prefix} conversation${plural(counted)}`;
}

export function batchDialogTitle(n: number): string {
  return `Delete ${n} conversation${plural(n)}?`;
}

export function batchDialogLead(n: number): string {
  return `${n} conversation${plural(n)} and their messages will be`;
}

// The selection keeps the order in which ids were added: the batch delete sends them in it.
export function toggleSelected(selected: string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

export function allShownSelected(shown: ConversationRow[], selected: string[]): boolean {
  if (shown.length === 0) return false;
  const set = new Set(selected);
  return shown.every((r) => set.has(r.id));
}

/** "Select All" selects exactly the shown rows; "Deselect All" empties, hidden ids included. */
export function selectAllToggle(shown: ConversationRow[], selected: string[]): string[] {
  return allShownSelected(shown, selected) ? [] : shown.map((r) => r.id);
}

/** The list after a successful delete of `ids`. */
export function withoutIds<T extends ConversationRow>(rows: T[], ids: string[]): T[] {
  const gone = new Set(ids);
  return rows.filter((r) => !gone.has(r.id));
}
