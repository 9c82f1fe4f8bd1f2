import { describe, expect, it, vi } from "vitest";
import {
  capitalizeWords,
  dashboardsFor,
  formatDetailTime,
  formatTokens,
  formatUsageDate,
  nextSort,
  pageRows,
  rangeBounds,
  searchRows,
  sortRows,
  totalPages,
} from "./usage-report";

// UTC+2 without summer time; set before any date below is built.
vi.stubEnv("TZ", "Etc/GMT-2");

describe("rangeBounds", () => {
  it("sends no bounds for all time", () => {
    expect(rangeBounds("all")).toBeNull();
  });
  it.each([
    { range: "7d" as const, from: "2025-03-03 10:15:30" },
    { range: "30d" as const, from: "2025-02-08 10:15:30" },
  ])("$range goes back in local calendar days, written in UTC without T or zone", ({ range, from }) => {
    const now = new Date(Date.UTC(2025, 2, 10, 10, 15, 30, 999));
    expect(rangeBounds(range, now)).toEqual({ fromDate: from, toDate: "2025-03-10 10:15:30" });
  });
  it("keeps the local clock time across a change to summer time", () => {
    vi.stubEnv("TZ", "Europe/Berlin");
    try {
      // Berlin moves to summer time on 30 March 2025: 7 local days back is 6 days 23 hours.
      const now = new Date(2025, 3, 2, 12, 0, 0); // 2 Apr 12:00 CEST = 10:00 UTC
      expect(rangeBounds("7d", now)).toEqual({ fromDate: "2025-03-26 11:00:00", toDate: "2025-04-02 10:00:00" });
    } finally {
      vi.stubEnv("TZ", "Etc/GMT-2");
    }
  });
});

describe("formatTokens", () => {
  it.each([
    [999, "999"],
    [1000, "1.0K"],
    [1250, "1.3K"],
    [999_999, "1000.0K"],
    [1_500_000, "1.5M"],
    [0, "0"],
  ])("%i → %s", (n, text) => {
    expect(formatTokens(n, "en-US")).toBe(text);
  });
});

describe("sorting and paging", () => {
  const rows = Array.from({ length: 25 }, (_, i) => ({
    provider: `p${i}`,
    model: `m${i}`,
    input_tokens: 25 - i,
    request_count: i % 3,
  }));

  it("25 rows make 3 pages, the third with 5 rows; no rows still make one page", () => {
    expect(totalPages(25)).toBe(3);
    expect(pageRows(rows, 2)).toHaveLength(5);
    expect(totalPages(0)).toBe(1);
  });

  it("a header pressed twice ascends, another key then descends", () => {
    let sort = nextSort({ key: "total_tokens", ascending: false }, "request_count");
    expect(sort).toEqual({ key: "request_count", ascending: false });
    sort = nextSort(sort, "request_count");
    expect(sort).toEqual({ key: "request_count", ascending: true });
    expect(nextSort(sort, "input_tokens")).toEqual({ key: "input_tokens", ascending: false });
  });

  it("is stable for equal values and counts a missing value as 0", () => {
    const sorted = sortRows(rows, { key: "request_count", ascending: true });
    expect(sorted.slice(0, 3).map((r) => r.provider)).toEqual(["p0", "p3", "p6"]);
    const withMissing = [{ id: "a", total_tokens: 5 }, { id: "b" }, { id: "c", total_tokens: -1 }];
    expect(sortRows(withMissing, { key: "total_tokens", ascending: false }).map((r) => r.id)).toEqual(["a", "b", "c"]);
  });

  it("sorts last_active as a time", () => {
    const conv = [
      { id: "x", last_active: "2025-01-02 00:00:00" },
      { id: "y", last_active: "2025-01-10 00:00:00" },
      { id: "z", last_active: "2024-12-31 23:59:59" },
    ];
    expect(sortRows(conv, { key: "last_active", ascending: false }).map((r) => r.id)).toEqual(["y", "x", "z"]);
  });

  it("searches provider and model untrimmed, blank shows all", () => {
    const list = [
      { provider: "openai", model: "gpt-4o" },
      { provider: "anthropic", model: "claude" },
    ];
    expect(searchRows(list, "GPT", ["provider", "model"])).toHaveLength(1);
    expect(searchRows(list, "  ", ["provider", "model"])).toHaveLength(2);
    expect(searchRows(list, " gpt", ["provider", "model"])).toHaveLength(0);
  });
});

describe("dashboards and labels", () => {
  it("one button per known provider in row order", () => {
    const rows = [{ provider: "openai" }, { provider: "Anthropic" }, { provider: "openai" }, { provider: "my-server" }, { provider: "ollama" }];
    expect(dashboardsFor(rows).map((d) => d.label)).toEqual(["OpenAI", "Anthropic"]);
    for (const d of dashboardsFor(rows)) expect(d.url.startsWith("https://")).toBe(true);
  });
  it("capitalises each word", () => {
    expect(capitalizeWords("openai")).toBe("Openai");
    expect(capitalizeWords("my-server two")).toBe("My-Server Two");
  });
  it("shows UTC times in local time", () => {
    expect(formatUsageDate("2025-06-01 12:00:00", "en-GB")).toMatch(/1 Jun.*14:00/);
    expect(formatDetailTime("2025-06-01 12:00:05", "en-GB")).toBe("14:00:05");
  });
});
