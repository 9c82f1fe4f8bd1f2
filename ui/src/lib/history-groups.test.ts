import { describe, expect, it, vi } from "vitest";
import {
  allShownSelected,
  batchDialogTitle,
  countLine,
  dbTimeMs,
  filterConversations,
  filterIndexed,
  indexConversations,
  formatMonthDay,
  formatTimeOfDay,
  groupByDate,
  selectAllToggle,
  toggleSelected,
  withoutIds,
  type ConversationRow,
} from "./history-groups";

// A zone east of UTC without summer time, so local midnight is 22:00 UTC the day before. Set
// before the tables below are built, as they are written in local time.
vi.stubEnv("TZ", "Etc/GMT-2");

const row = (id: string, updated_at: string, extra: Partial<ConversationRow> = {}): ConversationRow => ({
  id,
  title: `Title ${id}`,
  provider: "openai",
  model: "gpt-4o",
  updated_at,
  ...extra,
});

// Local clock → the database's UTC text.
const dbAt = (y: number, mo: number, d: number, h = 12, mi = 0) =>
  new Date(y, mo - 1, d, h, mi).toISOString().replace("T", " ").slice(0, 19);

const labelsOf = (rows: ConversationRow[], now: Date) =>
  Object.fromEntries(groupByDate(rows, now).flatMap((g) => g.conversations.map((c) => [c.id, g.label])));

describe("groupByDate", () => {
  it.each([
    {
      name: "midnight edges on a Wednesday the 3rd",
      now: new Date(2025, 8, 3, 10, 0), // Wed 3 Sep 2025
      rows: {
        future: dbAt(2025, 9, 4),
        midnightToday: dbAt(2025, 9, 3, 0, 0),
        lastMinuteYesterday: dbAt(2025, 9, 2, 23, 59),
        mondayFirst: dbAt(2025, 9, 1),
        sundayLastOfAugust: dbAt(2025, 8, 31),
        saturdayBefore: dbAt(2025, 8, 30),
      },
      expected: {
        future: "Today",
        midnightToday: "Today",
        lastMinuteYesterday: "Yesterday",
        mondayFirst: "This Week",
        sundayLastOfAugust: "This Week",
        saturdayBefore: "Older",
      },
    },
    {
      name: "on a Monday the week holds nothing but today and yesterday",
      now: new Date(2025, 8, 15, 9, 0), // Mon 15 Sep
      rows: { sunday: dbAt(2025, 9, 14), saturday: dbAt(2025, 9, 13), first: dbAt(2025, 9, 1) },
      expected: { sunday: "Yesterday", saturday: "This Month", first: "This Month" },
    },
    {
      name: "on the 2nd nothing is this month",
      now: new Date(2025, 9, 2, 9, 0), // Thu 2 Oct
      rows: { first: dbAt(2025, 10, 1), septLast: dbAt(2025, 9, 30), septEarly: dbAt(2025, 9, 20) },
      expected: { first: "Yesterday", septLast: "This Week", septEarly: "Older" },
    },
  ])("$name", ({ now, rows, expected }) => {
    const list = Object.entries(rows).map(([id, t]) => row(id, t));
    expect(labelsOf(list, now)).toEqual(expected);
  });

  it("reads the UTC text in local time: shortly after local midnight is today", () => {
    // 22:30 UTC on the 2nd is 00:30 on the 3rd at UTC+2.
    const now = new Date(2025, 8, 3, 8, 0);
    const groups = groupByDate([row("a", "2025-09-02 22:30:00")], now);
    expect(groups.map((g) => g.label)).toEqual(["Today"]);
    expect(formatTimeOfDay("2025-09-02 22:30:00", "en-GB")).toBe("00:30");
  });

  it("keeps list order inside groups and the fixed order of groups, leaving empty ones out", () => {
    const now = new Date(2025, 8, 3, 10, 0);
    const list = [row("old", dbAt(2024, 1, 1)), row("t1", dbAt(2025, 9, 3, 9)), row("t2", dbAt(2025, 9, 3, 8))];
    const groups = groupByDate(list, now);
    expect(groups.map((g) => [g.label, g.conversations.map((c) => c.id)])).toEqual([
      ["Today", ["t1", "t2"]],
      ["Older", ["old"]],
    ]);
  });
});

describe("reading the database's time text", () => {
  // What the list read before, with a regular expression; the hand-made reader must agree on
  // every text, the odd ones included.
  const reference = (text: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text);
    return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : Number.NaN;
  };
  it.each([
    "2025-09-01 12:34:56",
    "2025-09-01T12:34:56",
    "2025-09-01 12:34:56.789Z", // the rest is ignored
    "1999-12-31 23:59:59",
    "0025-01-01 00:00:00", // two-digit years as Date.UTC takes them
    "2025-13-40 25:61:61", // out of range: carried over, as Date.UTC does
    "2025-02-29 00:00:00",
    "2025-9-01 12:34:56",
    "2025-09-01 12:34:5",
    "2025-09-01_12:34:56",
    "2025/09/01 12:34:56",
    "2025-09-01 12-34-56",
    "20a5-09-01 12:34:56",
    "2025-09-01 1 :34:56",
    "２０２５-09-01 12:34:56", // full-width digits are no digits
    " 2025-09-01 12:34:56",
    "",
  ])("%j", (text) => {
    expect(dbTimeMs(text)).toBe(reference(text));
  });
});

describe("row times", () => {
  it("shows the local time of day and the short month and day", () => {
    expect(formatTimeOfDay("2025-09-02 21:59:00", "en-GB")).toBe("23:59");
    expect(formatMonthDay("2025-08-30 10:00:00", "en-US")).toBe("Aug 30");
    expect(formatTimeOfDay("garbage")).toBe("");
  });
});

describe("search and count line", () => {
  const list = [
    row("1", dbAt(2025, 9, 1), { title: "<b>Plans</b>", provider: "openai" }),
    row("2", dbAt(2025, 9, 1), { title: "Recipes", provider: "anthropic", model: "claude-x" }),
    row("3", dbAt(2025, 9, 1), { title: "Trip", provider: "ollama", model: "llama3" }),
    row("4", dbAt(2025, 9, 1), { title: "Taxes", provider: "google" }),
    row("5", dbAt(2025, 9, 1), { title: "Misc", provider: "mistral" }),
  ];
  it.each([
    { search: "OpenAI", ids: ["1"] },
    { search: "  claude ", ids: ["2"] },
    { search: "   ", ids: ["1", "2", "3", "4", "5"] },
    { search: "<b>", ids: ["1"] },
    { search: "nothing", ids: [] },
    { search: "plans</b>openai", ids: [] }, // no match across two fields
  ])("'$search' matches $ids", ({ search, ids }) => {
    expect(filterConversations(list, search).map((r) => r.id)).toEqual(ids);
    const found = filterIndexed(indexConversations(list), search);
    expect(found.rows.map((r) => r.id)).toEqual(ids);
    expect(Array.from(found.times)).toEqual(found.rows.map((r) => dbTimeMs(r.updated_at)));
  });

  it.each([
    { shown: 5, total: 5, searching: true, text: "5 of 5 conversations" },
    { shown: 1, total: 5, searching: true, text: "1 of 5 conversation" },
    { shown: 0, total: 5, searching: true, text: "0 of 5 conversations" },
    { shown: 1, total: 1, searching: false, text: "1 conversation" },
    { shown: 0, total: 0, searching: false, text: "0 conversations" },
  ])("$text", ({ shown, total, searching, text }) => {
    expect(countLine(shown, total, searching)).toBe(text);
  });
});

describe("selection", () => {
  const all = ["a", "b", "c"].map((id) => row(id, dbAt(2025, 9, 1)));
  it("keeps the order of adding and toggles off", () => {
    let sel = toggleSelected([], "c");
    sel = toggleSelected(sel, "a");
    expect(sel).toEqual(["c", "a"]);
    expect(toggleSelected(sel, "c")).toEqual(["a"]);
  });
  it("Select All during a search selects only the hits, dropping hidden ids; Deselect All empties", () => {
    const shown = all.slice(0, 2);
    const selected = selectAllToggle(shown, ["c"]);
    expect(selected).toEqual(["a", "b"]);
    expect(allShownSelected(shown, selected)).toBe(true);
    expect(selectAllToggle(shown, [...selected, "c"])).toEqual([]);
    expect(allShownSelected([], [])).toBe(false);
  });
  it("a batch delete removes exactly the selected rows", () => {
    expect(withoutIds(all, ["c", "a"]).map((r) => r.id)).toEqual(["b"]);
  });
  it.each([
    [1, "Delete 1 conversation?"],
    [2, "Delete 2 conversations?"],
  ])("batch title for %i", (n, text) => {
    expect(batchDialogTitle(n)).toBe(text);
  });
});
