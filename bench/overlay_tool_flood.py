#!/usr/bin/env python3
"""A model that asks for thousands of tool calls in one turn, answered in the real overlay.

For each size (--calls, default 2,000, 6,000 and 20,000 get_system_info calls) a fresh test build
serving ui/dist is started with the built-in Anthropic provider pointed at a loopback server
written here (its key stored through the program's own command). A prompt is typed into the
overlay with real key presses; the server's first answer is one turn with that many tool_use
blocks, its second a short text. get_system_info needs no consent, so the agent runs the calls at
once and reports a step for each; the page shows them and then the answer. Measured in the page:
  * from the first "agent:tool" event to the final paint of the answer (the first frame after the
    answer is in the document and the streaming view is gone);
  * the longest interval between two animation frames in that time: the longest the overlay
    could not paint or handle a key;
  * the number of tool steps shown at the end, and the server's count of tool results it was
    sent (how many calls ran).
Each figure is the median of --rounds runs, sizes interleaved.

Usage: overlay_tool_flood.py PROGRAM... [--rounds N] [--calls 2000,6000,20000] [--limit-s 900]
Run inside scripts/desktop-session (it types with xdotool). Never part of the test suite.
"""
import argparse, json, os, statistics, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from main_window_pages import Program  # noqa: E402
from overlay_home import ask, make_home  # noqa: E402
from overlay_stream_render import StreamServer, store_key  # noqa: E402

VAULT_TEXT = "bench-vault-text-000001"
KEY = "sk-bench-tool-flood"


def sse(name, data):
    return b"event: %s\ndata: %s\n\n" % (name.encode(), json.dumps(data).encode())


def tool_turn(calls):
    out = [sse("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 9}}})]
    for i in range(calls):
        out.append(sse("content_block_start", {"type": "content_block_start", "index": i, "content_block": {
            "type": "tool_use", "id": f"toolu_{i}", "name": "get_system_info", "input": {}}}))
        out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                               "delta": {"type": "input_json_delta", "partial_json": "{}"}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    out.append(sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                                     "usage": {"output_tokens": 5}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return out


def text_turn(text):
    return [sse("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 9}}}),
            sse("content_block_start", {"type": "content_block_start", "index": 0,
                                        "content_block": {"type": "text", "text": ""}}),
            sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": text}}),
            sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
            sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                  "usage": {"output_tokens": 3}}),
            sse("message_stop", {"type": "message_stop"})]


class AnthropicServer(StreamServer):
    """Answers POST .../messages with the scripted turns in order (then a short text); anything
    else with an empty 200. Counts the tool results each request carries."""

    def __init__(self, turns):
        self.turns = list(turns)
        self.results = []
        super().__init__([])

    def respond(self, conn, method, path, body):
        if not (method == b"POST" and path.endswith(b"/messages")):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return
        messages = json.loads(body).get("messages", [])
        self.results.append(sum(1 for m in messages if isinstance(m.get("content"), list)
                                for b in m["content"] if b.get("type") == "tool_result"))
        chunks = self.turns.pop(0) if self.turns else text_turn("All done.")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(chunks), 64):
            piece = b"".join(chunks[i:i + 64])
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.sendall(b"0\r\n\r\n")


# Installed before the prompt; times are epoch milliseconds.
PROBE = """
const B = window.__flood = { frames: [], firstTool: 0, tools: 0, done: 0, finalPaint: 0, stop: false };
const now = () => performance.timeOrigin + performance.now();
await window.__PIMVORRA__.listen('agent:tool', () => { if (!B.tools++) B.firstTool = now(); });
await window.__PIMVORRA__.listen('chat:done', () => { B.done = now(); });
new MutationObserver(() => {
  if (B.done && !B.finalPaint && !B.commit && document.querySelector('[data-role=answer]')
      ?.textContent.includes('All done.') && !document.querySelector('[data-view=streaming]')) {
    B.commit = now();
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => { B.finalPaint = now(); };
      c.port2.postMessage(0);
    });
  }
}).observe(document.getElementById('root'), { childList: true, subtree: true, characterData: true,
  attributes: true });
const frame = () => { B.frames.push(now()); if (!B.stop) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
return true;
"""


def run_once(exe, calls, limit):
    server = AnthropicServer([tool_turn(calls)])
    root = make_home("pv-bench-flood.", {"default_provider": "anthropic", "default_model": "claude-sonnet-4-5",
                                         "agent_tools_enabled": True}, vault_text=VAULT_TEXT)
    os.environ["PIMVORRA_TEST_BASE_URLS"] = f"anthropic=http://127.0.0.1:{server.port}/v1"
    store_key(exe, root, "anthropic", KEY)
    prog = Program(exe, root)
    try:
        prog.wait("document.activeElement?.getAttribute('aria-label') === 'Prompt'", window="overlay")
        prog.eval(PROBE, window="overlay")
        ask(prog, "how is my system")
        prog.wait("window.__flood.finalPaint", window="overlay", limit=limit)
        b = prog.eval("window.__flood.stop = true; const B = window.__flood; return {frames: B.frames, "
                      "firstTool: B.firstTool, tools: B.tools, finalPaint: B.finalPaint, "
                      "steps: document.querySelectorAll('[data-tool]').length};", window="overlay")
    finally:
        prog.stop()
        server.sock.close()
    frames = [t for t in b["frames"] if b["firstTool"] <= t <= b["finalPaint"]]
    gaps = [t1 - t0 for t0, t1 in zip(frames, frames[1:])]
    return {"calls": calls, "first_tool_to_final_paint_ms": b["finalPaint"] - b["firstTool"],
            "longest_frame_interval_ms": max(gaps, default=None), "tool_events": b["tools"],
            "steps_shown": b["steps"], "tool_results_sent": max(server.results, default=0)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+", help="one or more builds, run in turn (e.g. before and after a change)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", default="2000,6000,20000")
    ap.add_argument("--limit-s", type=float, default=900, help="longest wait for one answer")
    args = ap.parse_args()
    sizes = [int(c) for c in args.calls.split(",")]
    runs = {(p, s): [] for p in args.programs for s in sizes}
    loads = []
    for r in range(args.rounds):
        for s, p in [(s, p) for s in sizes for p in args.programs]:
            run = run_once(p, s, args.limit_s)
            runs[(p, s)].append(run)
            loads.append(os.getloadavg()[0])
            print(f"{p}\n  round {r + 1} {s} calls: first tool -> final paint {run['first_tool_to_final_paint_ms']:.0f} ms, "
                  f"longest frame {run['longest_frame_interval_ms']:.0f} ms, {run['steps_shown']} steps shown, "
                  f"{run['tool_results_sent']} results sent (load {loads[-1]:.1f})", file=sys.stderr, flush=True)
    out = {"rounds": args.rounds, "load_average": {"min": min(loads), "max": max(loads)}, "programs": {}}
    for p in args.programs:
        out["programs"][p] = {
            f"{s} calls": {k: round(statistics.median(r[k] for r in runs[(p, s)]), 1)
                           for k in runs[(p, s)][0] if k != "calls"}
            for s in sizes}
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
