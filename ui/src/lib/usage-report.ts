// Ranges, formatting, sorting and paging of the token-usage report.

import { formatDate } from "./date-format";

export type UsageRange = "7d" | "30d" | "all";

export interface RangeBounds {
  fromDate: string;
  toDate: string;
}

/** "YYYY-MM-DD HH:MM:SS" of the instant in UTC, the form the database compares with. */
export function utcText(d: Date): string {
  return d.toISOString().replace("T", " ").slice(0, 19);
}

/** No bounds for "all"; otherwise now and now moved back 7 or 30 local calendar days. */
export function rangeBounds(range: UsageRange, now = new Date()): RangeBounds | null {
  if (range === "all") return null;
  const days = range === "7d" ? 7 : 30;
  const start = new Date(now.getTime());
  start.setDate(start.getDate() - days);
  return { fromDate: utcText(start), toDate: utcText(now) };
}

export function formatTokens(n: number, locale?: string): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return n.toLocaleString(locale);
}

export function formatCount(n: number, locale?: string): string {
  return (n ?? 0).toLocaleString(locale);
}

/** "openai" → "Openai", "lm studio" → "Lm Studio": each word starting with a capital. */
export function capitalizeWords(text: string): string {
  return text.replace(/(^|[\s_-])(\p{L})/gu, (_m, sep: string, ch: string) => sep + ch.toUpperCase());
}

export interface SortState<K extends string> {
  key: K;
  ascending: boolean;
}

/** The same key reverses the direction; another key becomes the key, descending. */
export function nextSort<K extends string>(current: SortState<K>, key: K): SortState<K> {
  return current.key === key ? { key, ascending: !current.ascending } : { key, ascending: false };
}

type Row = object;

function sortValue(row: Row, key: string): number {
  const v = (row as Record<string, unknown>)[key];
  if (key === "last_active" && typeof v === "string") {
    const t = Date.parse(v.replace(" ", "T") + "Z");
    return Number.isNaN(t) ? 0 : t;
  }
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/** A stable sort by a numeric (or time) key; a missing value counts as 0. */
export function sortRows<T extends Row>(rows: T[], sort: SortState<string>): T[] {
  const dir = sort.ascending ? 1 : -1;
  return rows
    .map((row, index) => ({ row, index, v: sortValue(row, sort.key) }))
    .sort((a, b) => (a.v - b.v) * dir || a.index - b.index)
    .map((e) => e.row);
}

/** Rows whose listed fields, lower-cased, contain the search text lower-cased; blank shows all. */
export function searchRows<T extends Row>(rows: T[], search: string, fields: (keyof T)[]): T[] {
  if (!search.trim()) return rows;
  const q = search.toLowerCase();
  return rows.filter((r) => fields.some((f) => String(r[f] ?? "").toLowerCase().includes(q)));
}

export const PAGE_SIZE = 10;

export function totalPages(count: number, pageSize = PAGE_SIZE): number {
  return Math.max(1, Math.ceil(count / pageSize));
}

export function pageRows<T>(rows: T[], page: number, pageSize = PAGE_SIZE): T[] {
  return rows.slice(page * pageSize, page * pageSize + pageSize);
}

export interface DashboardLink {
  id: string;
  label: string;
  url: string;
}

export const dashboardLinks: Record<string, { label: string; url: string }> = {
  openai: { label: "OpenAI", url: "https://platform.openai.com/settings/organization/usage" },
  anthropic: { label: "Anthropic", url: "https://console.anthropic.com/usage" },
  google: { label: "Google", url: "https://aistudio.google.com/usage" },
  grok: { label: "Grok", url: "https://console.x.ai/" },
  mistral: { label: "Mistral", url: "https://console.mistral.ai/usage" },
};

/** Dashboards of the providers in the rows' order, each once, known providers only. */
export function dashboardsFor(rows: { provider: string }[]): DashboardLink[] {
  const seen = new Set<string>();
  const out: DashboardLink[] = [];
  for (const r of rows) {
    const id = r.provider.toLowerCase();
    const entry = dashboardLinks[id];
    if (!entry || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, ...entry });
  }
  return out;
}

function parseUtc(text: string): Date {
  return new Date(text.replace(" ", "T").replace(/Z?$/, "Z"));
}

/** `last_active` in local time: short month, day, two-digit hour and minute. */
export function formatUsageDate(text: string, locale?: string): string {
  const d = parseUtc(text);
  if (Number.isNaN(d.getTime())) return text;
  return formatDate(d, locale, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** `created_at` in local time: two-digit hours, minutes and seconds. */
export function formatDetailTime(text: string, locale?: string): string {
  const d = parseUtc(text);
  if (Number.isNaN(d.getTime())) return text;
  return formatDate(d, locale, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}
