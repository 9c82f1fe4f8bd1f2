import { describe, expect, it } from "vitest";
import { handoverTitle, parseHandover } from "./handover";
import { readStoredZoom, zoomAfterKey, zoomText, ZOOM_KEY } from "./zoom";

const storage = (value: string | null) => ({ getItem: (k: string) => (k === ZOOM_KEY ? value : null) });
const ctrl = (key: string, extra = {}) => ({ key, ctrlKey: true, altKey: false, shiftKey: false, metaKey: false, ...extra });

describe("zoom", () => {
  it.each([
    [null, 1],
    ["", 1],
    ["1.7", 1.5],
    ["0.2", 0.5],
    ["abc", 1],
    ["1.1", 1.1],
  ])("stored %s reads as %s", (text, factor) => {
    expect(readStoredZoom(storage(text))).toBe(factor);
  });
  it("unreadable storage gives 1", () => {
    expect(readStoredZoom({ getItem: () => { throw new Error("denied"); } })).toBe(1);
  });
  it("five presses of Ctrl+= climb to 1.5 and stop there, stored as short texts", () => {
    let f = 1;
    const texts: string[] = [];
    for (let i = 0; i < 6; i++) {
      f = zoomAfterKey(f, ctrl("="))!;
      texts.push(zoomText(f));
    }
    expect(texts).toEqual(["1.1", "1.2", "1.3", "1.4", "1.5", "1.5"]);
    expect(zoomAfterKey(0.5, ctrl("-"))).toBe(0.5);
    expect(zoomAfterKey(1.3, ctrl("0"))).toBe(1);
    expect(zoomText(1)).toBe("1");
    expect(zoomAfterKey(0.7, ctrl("+"))).toBe(0.8); // the keypad's plus
  });
  it.each([
    ["Ctrl+Shift+=", ctrl("+", { shiftKey: true })],
    ["Ctrl+Alt+-", ctrl("-", { altKey: true })],
    ["Ctrl+Meta+0", ctrl("0", { metaKey: true })],
    ["plain =", { ...ctrl("="), ctrlKey: false }],
    ["Ctrl+K", ctrl("k")],
  ])("%s passes untouched", (_name, e) => {
    expect(zoomAfterKey(1, e)).toBeNull();
  });
});

describe("hand-over intake", () => {
  const msg = (role: string, content: string, id = role) => ({ id, role, content });
  it.each([
    { content: "x".repeat(51), title: "x".repeat(50) + "…" },
    { content: "y".repeat(50), title: "y".repeat(50) },
  ])("title of a $content.length-character first message", ({ content, title }) => {
    expect(handoverTitle([msg("assistant", "hi"), msg("user", content)])).toBe(title);
  });
  it("has no title without a user message", () => {
    expect(handoverTitle([msg("assistant", "hi")])).toBeNull();
  });
  it("takes the record as received", () => {
    const messages = [msg("user", "Hello", "m1"), msg("assistant", "Hi", "m2")];
    const text = JSON.stringify({ conversationId: "c1", messages, provider: "ollama", model: "llama3" });
    expect(parseHandover(text)).toEqual({ conversationId: "c1", messages, provider: "ollama", model: "llama3", title: "Hello" });
  });
  it.each([null, "", "not json", "null", "[]", JSON.stringify({ conversationId: "c", messages: [] }), JSON.stringify({ conversationId: "c" })])(
    "drops %s",
    (text) => {
      expect(parseHandover(text)).toBeNull();
    },
  );
});
