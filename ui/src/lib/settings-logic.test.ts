import { describe, expect, it } from "vitest";
import { formatHotkey, HotkeyRecorder, normalizeOverlayTheme, rejectionText, rejectionTextOrJson, type KeyPress } from "./hotkey";
import { baseUrlProblem, normalizeBaseUrl, providerIdFromName } from "./provider-id";
import { downloadingText, downloadPercent, updateRow } from "./update-status";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("formatHotkey", () => {
  it.each([
    { e: press("k", { ctrlKey: true, shiftKey: true }), text: "Ctrl+Shift+K" },
    { e: press("K", { shiftKey: true, ctrlKey: true }), text: "Ctrl+Shift+K" },
    { e: press("F5", { altKey: true, metaKey: true }), text: "Alt+Super+F5" },
    { e: press(" ", { altKey: true }), text: "Alt+Space" },
    { e: press("Escape", { shiftKey: true }), text: "Shift+Escape" },
    { e: press("ArrowLeft", { ctrlKey: true }), text: "Ctrl+Left" },
    { e: press("PageDown", { ctrlKey: true }), text: "Ctrl+PageDown" },
    { e: press("!", { shiftKey: true, ctrlKey: true }), text: "Ctrl+Shift+!" },
    { e: press(" "), text: null },
    { e: press("Escape"), text: null },
    { e: press("a"), text: null },
    { e: press("Control", { ctrlKey: true }), text: null },
    { e: press("Shift", { ctrlKey: true, shiftKey: true }), text: null },
    { e: press("Meta", { metaKey: true }), text: null },
  ])("$e.key → $text", ({ e, text }) => {
    expect(formatHotkey(e)).toBe(text);
  });
});

// The engine reports the Super key as a key of its own, without metaKey on the keys pressed with
// it: "+k" presses a key, "-k" releases it; the modifiers held are given with each key.
describe("HotkeyRecorder", () => {
  type Step = [string, Partial<KeyPress>?];
  it.each<{ name: string; steps: Step[]; text: string | null }>([
    { name: "Super+K", steps: [["+Super"], ["+k"]], text: "Super+K" },
    { name: "Super as Meta", steps: [["+Meta"], ["+k"]], text: "Super+K" },
    { name: "Super as OS", steps: [["+OS"], ["+k"]], text: "Super+K" },
    { name: "Ctrl, then Super, then K", steps: [["+Control", { ctrlKey: true }], ["+Super", { ctrlKey: true }], ["+k", { ctrlKey: true }]], text: "Ctrl+Super+K" },
    { name: "Super, then Alt, then F5", steps: [["+Super"], ["+Alt", { altKey: true }], ["+F5", { altKey: true }]], text: "Alt+Super+F5" },
    { name: "Super reported in metaKey too", steps: [["+Super", { metaKey: true }], ["+k", { metaKey: true }]], text: "Super+K" },
    { name: "Ctrl held, Super pressed", steps: [["+Control", { ctrlKey: true }], ["+Super", { ctrlKey: true }]], text: null },
    { name: "Super alone", steps: [["+Super"]], text: null },
    { name: "Super released before K", steps: [["+Super"], ["-Super"], ["+k"]], text: null },
    { name: "Super released before Ctrl+K", steps: [["+Super"], ["-Super"], ["+k", { ctrlKey: true }]], text: "Ctrl+K" },
    { name: "focus lost while Super was down", steps: [["+Super"], ["blur"], ["+k"]], text: null },
  ])("$name → $text", ({ steps, text }) => {
    const recorder = new HotkeyRecorder();
    let got: string | null = null;
    for (const [step, mods] of steps) {
      if (step === "blur") recorder.reset();
      else if (step.startsWith("-")) recorder.keyUp({ key: step.slice(1) });
      else got = recorder.keyDown(press(step.slice(1), mods));
    }
    expect(got).toBe(text);
  });
});

describe("rejection texts", () => {
  it.each([
    { err: "Invalid hotkey 'Ctrl+NoSuchKey': unknown key", text: "Invalid hotkey 'Ctrl+NoSuchKey': unknown key" },
    { err: new Error("boom"), text: "boom" },
    { err: { code: 3 }, text: "Invalid hotkey" },
    { err: undefined, text: "Invalid hotkey" },
  ])("$text", ({ err, text }) => {
    expect(rejectionText(err, "Invalid hotkey")).toBe(text);
  });
  it("falls back to the JSON text", () => {
    expect(rejectionTextOrJson({ code: 3 })).toBe('{"code":3}');
  });
});

describe("overlay theme", () => {
  it.each([
    ["light", "light"],
    ["transparent", "transparent"],
    ["dark", "dark"],
    ["neon", "dark"],
    [undefined, "dark"],
  ])("%s → %s", (v, out) => {
    expect(normalizeOverlayTheme(v)).toBe(out);
  });
});

describe("custom provider ids and URLs", () => {
  it.each([
    ["My vLLM Server", "my-vllm-server"],
    ["LM-Studio 2", "lm-studio-2"],
    ["Über AI", "ber-ai"],
    ["***", ""],
    ["  my-server  ", "my-server"],
    ["My Server", "my-server"],
  ])("%s → %s", (name, id) => {
    expect(providerIdFromName(name)).toBe(id);
  });
  it.each([
    ["http://localhost:8080/v1///", "http://localhost:8080/v1"],
    ["  https://x.test  ", "https://x.test"],
    ["///", ""],
  ])("%s is stored as %s", (url, out) => {
    expect(normalizeBaseUrl(url)).toBe(out);
  });
  it.each([
    ["http://127.0.0.1:8080/v1", null],
    ["https://example.test/v1", null],
    ["ftp://127.0.0.1/v1", "Base URL must start with http:// or https://"],
    ["javascript:alert(1)", "Base URL must start with http:// or https://"],
    ["localhost:8080", "Base URL must start with http:// or https://"],
    ["not a url", "Base URL must be a full http:// or https:// address"],
  ])("%s → %s", (url, problem) => {
    expect(baseUrlProblem(url)).toBe(problem);
  });
});

describe("update texts", () => {
  it("has no percent and no bar until the size is announced", () => {
    expect(downloadingText("1.2.0", null)).toBe("Downloading v1.2.0… ");
    expect(downloadingText("1.2.0", { downloaded: 10, total: 0 })).toBe("Downloading v1.2.0… ");
    expect(downloadingText("1.2.0", { downloaded: 1, total: 3 })).toBe("Downloading v1.2.0… 33%");
    expect(downloadPercent({ downloaded: 2, total: 3 })).toBe(67);
  });
  it.each([
    { status: "idle" as const, description: "Check for the latest version", button: "Check Now", disabled: false },
    { status: "checking" as const, description: "Checking for updates…", button: "Checking…", disabled: true },
    { status: "available" as const, description: "v1.2.0 available!", button: "Update Now", disabled: false },
    { status: "downloading" as const, description: "Downloading… 40%", button: "Check Now", disabled: true },
    { status: "up-to-date" as const, description: "You're up to date", button: "Check Now", disabled: false },
    { status: "error" as const, description: "Check failed", button: "Check Now", disabled: false },
  ])("$status", ({ status, description, button, disabled }) => {
    expect(updateRow(status, "1.2.0", 40)).toMatchObject({ description, button, disabled });
  });
});
