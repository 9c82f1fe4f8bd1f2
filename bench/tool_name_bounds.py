#!/usr/bin/env python3
"""Tool calls with names or ids of a megabyte, answered through the bridge driver.

A loopback server speaks one family (OpenAI-compatible or Anthropic); its first answer is one
agent turn of --calls tool calls whose name (or id) is --bytes long, every later answer a short
text. The driver (the real dispatcher, release build) gets one prompt with the agent's tools on.
Measured per run: the driver's peak resident memory (VmHWM), the bytes of "agent:tool" events it
wrote, the size of each later request the server received (the turn repeated to the model), the
prompt's answer (its first 120 characters) and its wall time.

Usage: tool_name_bounds.py DRIVER... [--family openai,anthropic] [--what name,id] [--calls 128]
       [--bytes 1048576]
Never part of the test suite.
"""
import argparse, json, os, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from overlay_home import LoopbackServer  # noqa: E402

KEY = "sk-bench-names-0123456789"


class Server(LoopbackServer):
    def __init__(self, family, calls, size, what):
        self.family, self.calls, self.size, self.what = family, calls, size, what
        self.requests = []
        super().__init__()

    def respond(self, conn, method, _path, body):
        if method != b"POST":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return
        self.requests.append(len(body))
        self.answer(conn, first=len(self.requests) == 1)

    def events(self, first):
        big = "x" * self.size
        name = big if self.what == "name" else "get_system_info"
        out = []
        if self.family == "openai":
            if first:
                for i in range(self.calls):
                    call = {"index": i, "id": big if self.what == "id" else f"call_{i}",
                            "function": {"name": name, "arguments": "{}"}}
                    out.append({"choices": [{"delta": {"tool_calls": [call]}}]})
                out.append({"choices": [{"delta": {}, "finish_reason": "tool_calls"}]})
            else:
                out.append({"choices": [{"delta": {"content": "All done."}}]})
                out.append({"choices": [{"delta": {}, "finish_reason": "stop"}]})
            return [b"data: " + json.dumps(e).encode() + b"\n\n" for e in out] + [b"data: [DONE]\n\n"]
        if first:
            for i in range(self.calls):
                block = {"type": "tool_use", "id": big if self.what == "id" else f"toolu_{i}", "name": name}
                out += [{"type": "content_block_start", "index": i, "content_block": block},
                        {"type": "content_block_delta", "index": i,
                         "delta": {"type": "input_json_delta", "partial_json": "{}"}},
                        {"type": "content_block_stop", "index": i}]
            out.append({"type": "message_delta", "delta": {"stop_reason": "tool_use"}})
        else:
            out += [{"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                    {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "All done."}},
                    {"type": "content_block_stop", "index": 0},
                    {"type": "message_delta", "delta": {"stop_reason": "end_turn"}}]
        out.append({"type": "message_stop"})
        return [b"data: " + json.dumps(e).encode() + b"\n\n" for e in out]

    def answer(self, conn, first):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        for piece in self.events(first):
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.sendall(b"0\r\n\r\n")


def run_once(driver, family, what, calls, size):
    server = Server(family, calls, size, what)
    root = tempfile.mkdtemp(prefix="pv-bench-names.")
    env = {**os.environ, "XDG_DATA_HOME": f"{root}/data", "XDG_STATE_HOME": f"{root}/state",
           "XDG_CONFIG_HOME": f"{root}/config", "HOME": root}
    base = f"http://127.0.0.1:{server.port}/v1"
    proc = subprocess.Popen([driver, "--base-url", f"{family}={base}", "--vault-text", "bench-vault-text-000001"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    lines = [{"cmd": "save_api_key", "args": {"provider": family, "key": KEY}, "id": 1},
             {"cmd": "send_prompt", "id": 2, "args": {
                 "provider": family, "model": "bench-model", "conversationId": "bench-names",
                 "messages": [{"role": "user", "content": "how is my system"}]}}]
    start = time.monotonic()
    for line in lines:
        proc.stdin.write((json.dumps(line) + "\n").encode())
    proc.stdin.flush()
    peak, tool_bytes, answer = 0, 0, None

    def watch():
        nonlocal peak
        while proc.poll() is None:
            try:
                for l in open(f"/proc/{proc.pid}/status"):
                    if l.startswith("VmHWM:"):
                        peak = max(peak, int(l.split()[1]))
            except OSError:
                pass
            time.sleep(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    for raw in proc.stdout:
        message = json.loads(raw)
        if message.get("event") == "agent:tool":
            tool_bytes += len(raw)
        if message.get("id") == 2:
            answer = message
            break
    seconds = time.monotonic() - start
    proc.stdin.close()
    proc.wait()
    watcher.join()
    server.sock.close()
    text = answer.get("ok", answer.get("err")) if answer else None
    return {"peak_rss_mb": round(peak / 1024, 1), "agent_tool_event_bytes": tool_bytes,
            "later_request_bytes": server.requests[1:], "seconds": round(seconds, 2),
            "answer": (("ok: " if answer and "ok" in answer else "err: ") + str(text))[:120]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("drivers", nargs="+", help="bridge_driver builds, run in turn (e.g. before and after)")
    ap.add_argument("--family", default="openai,anthropic")
    ap.add_argument("--what", default="name,id")
    ap.add_argument("--calls", type=int, default=128)
    ap.add_argument("--bytes", type=int, default=1 << 20)
    args = ap.parse_args()
    out = {}
    for driver in args.drivers:
        for family in args.family.split(","):
            for what in args.what.split(","):
                run = run_once(driver, family, what, args.calls, args.bytes)
                out[f"{driver} {family} {what}"] = run
                print(f"{driver} {family} {args.calls} {what}s of {args.bytes} bytes: {run}", file=sys.stderr, flush=True)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
