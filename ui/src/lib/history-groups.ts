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

/** The database's UTC time text as an instant (NaN date for an unreadable text). */
export function parseDbTime(text: string): Date {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text);
  if (!m) return new Date(Number.NaN);
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

function localMidnight(now: Date, daysBack = 0): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack).getTime();
}

/**
 * Non-empty groups in their fixed order, rows in list order. A future time counts as today.
 * `timeOf` gives a row's instant in ms; by default its `updated_at` is parsed.
 */
export function groupByDate<T extends ConversationRow>(
  rows: T[],
  now = new Date(),
  timeOf: (row: T) => number = (row) => parseDbTime(row.updated_at).getTime(),
): DateGroup<T>[] {
  const today = localMidnight(now);
  const yesterday = localMidnight(now, 1);
  const weekStart = localMidnight(now, now.getDay());
  const monthStart = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
  const buckets = new Map<GroupLabel, T[]>();
  for (const row of rows) {
    const t = timeOf(row);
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
 * The list prepared once for searching and grouping: each row's lower-cased title, provider and
 * model and its parsed time, so a keystroke only compares texts.
 */
export interface IndexedRows<T extends ConversationRow> {
  rows: T[];
  hay: string[];
  times: Map<T, number>;
}

export function indexConversations<T extends ConversationRow>(rows: T[]): IndexedRows<T> {
  const times = new Map<T, number>();
  for (const r of rows) times.set(r, parseDbTime(r.updated_at).getTime());
  // U+0000 cannot occur in the query after trimming, so no match spans two fields.
  const hay = rows.map((r) => `${r.title.toLowerCase()}\u0000${r.provider.toLowerCase()}\u0000${r.model.toLowerCase()}`);
  return { rows, hay, times };
}

/** As filterConversations, over a prepared list. */
export function filterIndexed<T extends ConversationRow>(index: IndexedRows<T>, search: string): T[] {
  const query = search.trim().toLowerCase();
  if (!query) return index.rows;
  const out: T[] = [];
  for (let i = 0; i < index.rows.length; i++) if (index.hay[i].includes(query)) out.push(index.rows[i]);
  return out;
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
