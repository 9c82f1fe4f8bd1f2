#!/usr/bin/env python3
"""A long answer streaming into the real overlay, measured in the real engine.

For each answer size (25, 100 and 400 KB of Markdown: prose, lists, a table and three code
blocks) a fresh test build serving ui/dist is started against a loopback OpenAI-compatible server
written here. A prompt is typed into the overlay with real key presses; the server answers with
the Markdown cut into --chunks pieces of equal length, one event every --gap-ms (paced to a
schedule, so every size streams over the same time and the same number of frames), then the
usage and the end. Measured:
  * main-thread time per rendered frame: the web process's main thread CPU time (its schedstat,
    nanoseconds, sampled about every half millisecond here and read at each animation frame's
    time stamp). A frame is the interval between two animation-frame callbacks; it counts as
    rendered when the overlay's document changed in it. Only rendered frames between the first
    and the last chunk's arrival are counted, so frames where nothing arrived do not dilute the
    figure; "mean" divides all the main thread's time over the stream by the rendered frames.
  * the time from the last chunk's arrival in the page (its event, before the store sees it) to
    the final paint: the first frame painted after the finished answer (the single render of the
    whole text) is in the document; also from the server's write of the last event.
  * the overlay's first-load bytes: the files the overlay's document loaded before the prompt
    (the engine's resource list plus the document), sized from ui/dist.
Sizes are interleaved (25, 100, 400, 25, ...) so that changes of the machine's load hit each
alike; each figure is the median over --rounds runs.

With --shapes, hostile replies take the place of the sizes (the shapes of HOSTILE: a list
marker 10,000 times, a quote marker 10,000 times, 350 KB of brackets, a 5,000-column table, a
list indented 2,000 levels (4 MB), 100,000 lines, one line of 1 MB, a table of 30,000 rows
(1.5 MB), 16,000 paragraphs (1.9 MB), one fenced block of 1.1 MB without a language and as
`js`, one of 1.9 MB as `js`, one word of 5 MB, a letter with 30,000 combining marks, 220 KB of
bidirectional text in one paragraph), each in at most --shape-chunks chunks. Measured on top:
the longest interval between two animation frames from the first chunk to the final paint (the
page's longest time without handling input) and on to the whole text shown (the answer's
document unchanged for QUIET_MS: a reply the frames could not parse as fast as it came is shown
over the frames after its end), the longest time from a chunk's arrival to the next frame, and a
second reply of the same shape during whose final render Escape is pressed: the time from the key
to the overlay hidden.

The floods of FLOODS (--shapes flood_openai,flood_anthropic) are answers of 100,000 events of one
character each, 500 events a write and written as fast as the connection takes them, from the
OpenAI-compatible family (a custom provider) or the Anthropic one (the built-in provider pointed at
this server, its key stored through the program first). The program may join chunks before they
reach the page, so the page's figures count the text's characters, not its events; the events the
page got are reported too.

Usage: overlay_stream_render.py PROGRAM... [--rounds N] [--sizes 25,100,400] [--chunks 2000]
       [--gap-ms 5] [--dist ui/dist] [--shapes all|dashes,quotes,...]
Run inside scripts/desktop-session (it types with xdotool). Never part of the test suite.
"""
import argparse, bisect, json, os, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from main_window_pages import Program  # noqa: E402
from overlay_home import LoopbackServer, ask, make_home  # noqa: E402


# ---------------------------------------------------------------------------------------------
# The answer

WORDS = ("the stream renders each block once while later text keeps arriving and the overlay "
         "stays responsive because only the last block is parsed again per frame so long answers "
         "cost about the same as short ones in every frame of their arrival").split()

PYTHON = '''```python
import dataclasses
import json
from pathlib import Path


@dataclasses.dataclass
class Entry:
    name: str
    size: int
    tags: list[str]

    def label(self) -> str:
        return f"{self.name} ({self.size} bytes)"


def load(path: Path) -> list[Entry]:
    """Reads the entries of a catalogue file, skipping broken lines."""
    entries = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            print(f"line {number}: not JSON")
            continue
        entries.append(Entry(record["name"], int(record["size"]), record.get("tags", [])))
    return entries


def largest(entries: list[Entry], count: int = 10) -> list[Entry]:
    return sorted(entries, key=lambda e: e.size, reverse=True)[:count]


if __name__ == "__main__":
    for entry in largest(load(Path("catalogue.jsonl"))):
        print(entry.label())
```
'''

TYPESCRIPT = '''```ts
interface Job {
  id: string;
  attempts: number;
  run(): Promise<void>;
}

export class Queue {
  private readonly waiting: Job[] = [];
  private running = 0;

  constructor(private readonly limit: number) {}

  push(job: Job): void {
    this.waiting.push(job);
    this.next();
  }

  private next(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const job = this.waiting.shift()!;
      this.running += 1;
      job
        .run()
        .catch((error: unknown) => {
          if (job.attempts++ < 3) this.waiting.push(job);
          else console.error(`job ${job.id} failed`, error);
        })
        .finally(() => {
          this.running -= 1;
          this.next();
        });
    }
  }
}
```
'''

BASH = '''```bash
#!/usr/bin/env bash
set -euo pipefail
out=${1:-backup}
mkdir -p "$out"
for dir in documents pictures projects; do
  if [[ -d $HOME/$dir ]]; then
    tar --zstd -cf "$out/$dir-$(date +%F).tar.zst" -C "$HOME" "$dir"
    echo "saved $dir"
  else
    echo "skipped $dir (missing)" >&2
  fi
done
find "$out" -name '*.tar.zst' -mtime +30 -delete
du -sh "$out"
```
'''


def table(rows=14):
    lines = ["| Step | Input | Time (ms) | Notes |", "|---|---|---:|---|"]
    for i in range(rows):
        lines.append(f"| step {i + 1} | `item-{i:03}` | {3 + (i * 7) % 40}.{i % 10} | "
                     f"{' '.join(WORDS[i % 9:i % 9 + 5])} |")
    return "\n".join(lines) + "\n"


def answer(size):
    """Markdown of about `size` bytes: sections of prose and lists, with the table and the three
    code blocks (fixed sizes) spread through it, as a long real answer would have them."""
    fixed = {0.2: PYTHON, 0.35: table(), 0.5: TYPESCRIPT, 0.8: BASH}
    parts, n, w = [], 0, 0

    def words(count):
        nonlocal w
        out = []
        for _ in range(count):
            out.append(WORDS[w % len(WORDS)])
            w += 1
        return " ".join(out)

    def add(text):
        nonlocal n
        parts.append(text)
        n += len(text.encode()) + 1

    add("# A long answer\n")
    section = 0
    while n < size:
        for at in sorted(fixed):
            if n >= at * size:
                add(fixed.pop(at))
        section += 1
        add(f"## Section {section}: {words(3)}\n")
        add(f"This part explains **{words(2)}** with `code_{section}` and a "
            f"[link](https://example.org/{section}) in the text. {words(60)}. {words(20)}.\n")
        add("\n".join(f"- {words(4)} *{words(2)}* {words(6)}" for _ in range(5)) + "\n")
        add(f"{words(45)}: {words(30)}.\n")
        add("\n".join(f"{k}. {words(8)} `v{k}`" for k in range(1, 5)) + "\n")
        if section % 3 == 0:
            add(f"> {words(25)}.\n")
    for at in sorted(fixed):
        add(fixed.pop(at))
    return "\n".join(parts)


# Replies shaped to make the Markdown parser's work superlinear or the document deep.
HOSTILE = {
    "dashes": lambda: "- " * 10000 + "deep list",
    "quotes": lambda: ">" * 10000 + " deep quote",
    "brackets": lambda: "[" * 350000,
    "table": lambda: "\n".join(["|" + " h |" * 5000, "|" + "---|" * 5000, "|" + " 1 |" * 5000]),
    "indented": lambda: "\n".join(" " * (2 * i) + f"- level {i}" for i in range(2000)),
    "lines": lambda: "\n".join(f"line {i}" for i in range(100000)),
    # Megabyte-sized replies of ordinary constructs, each built to a size no frame can parse.
    "long_line": lambda: "lorem ipsum dolor sit amet " * 40000,
    "rows": lambda: "\n".join(["| a | b | c | d | e |", "|---|---|---|---|---|"]
                              + [f"| {i} | cell {i} | more | text here | {i * 7} |" for i in range(30000)]),
    "paragraphs": lambda: "\n\n".join(f"Paragraph {i}: " + "some words of text in a paragraph " * 3
                                       for i in range(16000)),
    # One fenced block of a megabyte or two, for the highlighter: without a language and as `js`.
    "code_text": lambda: fenced("", 1_100_000),
    "code_js": lambda: fenced("js", 1_100_000),
    "code_js_2mb": lambda: fenced("js", 1_900_000),
    # Text the engine lays out as one piece: one word of 5 MB, one letter with 30,000 combining
    # marks, and 220 KB of Hebrew, Arabic, Latin words and numbers in one paragraph.
    "word": lambda: ("abcdefghijklmnopqrstuvwxyz" * 200_000)[:5_000_000],
    "marks": lambda: "a" + "\u0301" * 30_000,
    "bidi": lambda: bidi(220_000),
}


def one_char_words(count):
    """`count` characters of words and single blanks (each streamed as an event of its own)."""
    out, n = [], 0
    while n < count:
        out.append(f"word{len(out)}")
        n += len(out[-1]) + 1
    text = " ".join(out)[:count]
    return text[:-1] + "x" if text.endswith(" ") else text


# Answers of one character an event: (family, text, events per write).
FLOODS = {
    "flood_openai": lambda: ("openai", one_char_words(100_000), 500),
    "flood_anthropic": lambda: ("anthropic", one_char_words(100_000), 500),
}
BENCH_VAULT_TEXT = "bench-vault-text-000001"
BENCH_KEY = "sk-bench-stream-flood"


JS_FUNCTION = '''/**
 * Sums the sizes of the entries under `root` that match the filter (call {n}).
 */
export async function total{n}(root, filter = (e) => e.size > {n}) {{
  const seen = new Set();
  let sum = 0;
  for await (const entry of walk(root, {{ depth: {d}, follow: false }})) {{
    if (seen.has(entry.path) || !filter(entry)) continue;
    seen.add(entry.path);
    sum += entry.size * 1.5e-3 + 0x{n:x};
    console.log(`entry ${{entry.path}}: ${{entry.size}} bytes`, /^[a-z]+\\d*$/i.test(entry.name));
  }}
  return {{ sum, count: seen.size, label: 'total-{n}' }};
}}

'''


def fenced(language, size):
    """A fenced block of JavaScript functions of about `size` bytes."""
    parts, n, i = [], 0, 0
    while n < size:
        part = JS_FUNCTION.format(n=i, d=i % 7)
        parts.append(part)
        n += len(part)
        i += 1
    return f"```{language}\n" + "".join(parts) + "```\n"


def bidi(size):
    """One paragraph of about `size` bytes of right-to-left words among left-to-right ones."""
    words = ["שלום", "עולם", "مرحبا", "بالعالم", "hello", "world", "123", "4.56", "(ספר)", "«كتاب»"]
    out, n, i = [], 0, 0
    while n < size:
        word = words[i % len(words)]
        out.append(word)
        n += len(word.encode()) + 1
        i += 1
    return " ".join(out)


def pieces(text, count):
    """The text in `count` pieces of (nearly) equal length."""
    step = len(text) / count
    return [text[round(i * step):round((i + 1) * step)] for i in range(count)]


# ---------------------------------------------------------------------------------------------
# The loopback server

class StreamServer(LoopbackServer):
    """Answers the chat requests in turn with the scripted answers (lists of pieces), paced to a
    schedule; any other request (the start-up probe) with an empty 200."""

    def __init__(self, answers, family="openai", per_write=1):
        # Each answer: (pieces, the time of each piece's write in seconds after the first). Each
        # piece is one event of `family`; `per_write` events go in one write.
        self.answers = list(answers)
        self.family, self.per_write = family, per_write
        # Per answer: (epoch ms of each write, the answer's UTF-16 length written by then).
        self.write_logs = []
        self.first_write_ns = self.last_write_ns = None
        super().__init__()

    def respond(self, conn, method, path, body):
        """Answers one request (subclasses answer other services)."""
        answer_path = b"/messages" if self.family == "anthropic" else b"/chat/completions"
        if method == b"POST" and path.endswith(answer_path) and self.answers:
            self.stream(conn, *self.answers.pop(0))
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    def stream(self, conn, chunks, times):
        def event(data):
            return b"data: " + data.encode() + b"\n\n"

        def write(body):
            conn.sendall(b"%x\r\n%s\r\n" % (len(body), body))

        anthropic = self.family == "anthropic"

        def text_event(piece):
            if anthropic:
                return event(json.dumps({"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": piece}}))
            return event(json.dumps({"choices": [{"index": 0, "delta": {"content": piece}}]}))

        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        if anthropic:
            write(event(json.dumps({"type": "message_start", "message": {"usage": {"input_tokens": 12}}})))
        start = time.monotonic()
        log, written = [], 0
        self.write_logs.append(log)
        for i in range(0, len(chunks), self.per_write):
            wait = start + times[i] - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            write(b"".join(text_event(piece) for piece in chunks[i:i + self.per_write]))
            written += sum(utf16_length(piece) for piece in chunks[i:i + self.per_write])
            log.append((time.time_ns() / 1e6, written))
            if i == 0:
                self.first_write_ns = time.time_ns()
        self.last_write_ns = time.time_ns()
        if anthropic:
            write(event(json.dumps({"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                    "usage": {"output_tokens": len(chunks)}})))
            write(event(json.dumps({"type": "message_stop"})))
        else:
            write(event(json.dumps({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})))
            write(event(json.dumps({"choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": len(chunks)}})))
            write(event("[DONE]"))
        conn.sendall(b"0\r\n\r\n")


# ---------------------------------------------------------------------------------------------
# The web process's main thread

def web_processes(root_pid):
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                todo += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
            if open(f"/proc/{pid}/comm").read().startswith("WebKitWebProces"):
                found.append(pid)
        except OSError:
            pass
    return found


def web_pss_mb(pids):
    """The web processes' proportional set size, MB, once the whole answer is shown."""
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return round(total / 1024)


class MainThreadSampler:
    """(wall time ns, summed CPU ns of the web processes' main threads), about every 0.5 ms."""

    def __init__(self, pids):
        self.files = [open(f"/proc/{p}/task/{p}/schedstat") for p in pids]
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self):
        total = 0
        for f in self.files:
            f.seek(0)
            total += int(f.read().split()[0])
        return total

    def run(self):
        while self.running:
            self.samples.append((time.time_ns(), self.read()))
            time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join()

    def cpu_at(self, t_ns):
        """CPU ns at wall time t_ns, linear between the two samples around it."""
        s = self.samples
        lo, hi = 0, len(s) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if s[mid][0] <= t_ns:
                lo = mid
            else:
                hi = mid
        (t0, c0), (t1, c1) = s[lo], s[hi]
        if t1 == t0:
            return c0
        return c0 + (c1 - c0) * min(max((t_ns - t0) / (t1 - t0), 0.0), 1.0)


# ---------------------------------------------------------------------------------------------
# In the page

# The time without a change of the document after which the answer counts as shown whole.
QUIET_MS = 1500

# Installed before the prompt. Times are epoch milliseconds (timeOrigin + now()). The chunk
# listener is added before the chat store's (it subscribes when the prompt is sent), so it runs
# first in each delivery.
PROBE = """
const B = window.__bench = { frames: [], arrivals: [], changed: false, chunks: 0, chars: 0, firstChunk: 0,
  lastChunk: 0, done: 0, finalCommit: 0, finalPaint: 0, lastChange: 0, stop: false, work: [], head: 0 };
const now = () => performance.timeOrigin + performance.now();
await window.__PIMVORRA__.listen('chat:chunk', (p) => {
  const t = now(); if (!B.chunks) B.firstChunk = t; B.chunks++; B.chars += p.content.length;
  B.lastChunk = t; B.arrivals.push([t, B.chars]);
  if (!B.head) B.head = performance.now(); });
await window.__PIMVORRA__.listen('chat:done', () => { B.done = now(); });
new MutationObserver(() => {
  B.changed = true;
  B.lastChange = now();
  if (B.done && !B.finalCommit && document.querySelector('[data-role=answer]')
      && !document.querySelector('[data-view=streaming]')) {
    B.finalCommit = now();
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => { B.finalPaint = now(); };
      c.port2.postMessage(0);
    });
  }
// The finished answer may keep every node of the answer under way and change only the markers
// of its container, so those attributes count as a change too.
}).observe(document.getElementById('root'), { childList: true, subtree: true, characterData: true,
  attributes: true, attributeFilter: ['data-view', 'data-role'] });
const frame = () => {
  B.frames.push([now(), B.changed ? 1 : 0, B.chars]);
  B.changed = false;
  if (!B.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
// Added once the prompt is sent, after the store's own listener: for each delivery of chunks,
// the time from its first chunk at the head listener to a microtask queued here, which runs after
// the store's updates and React's synchronous render of them.
B.addTail = () => window.__PIMVORRA__.listen('chat:chunk', () => {
  if (B.tail) return;
  B.tail = true;
  queueMicrotask(() => {
    B.work.push([now(), performance.now() - B.head]); B.head = 0; B.tail = false; });
});
return { longtask: (PerformanceObserver.supportedEntryTypes || []).includes('longtask'),
         resolution: (() => { let a = performance.now(), b; while ((b = performance.now()) === a); return b - a; })() };
"""


# The custom scheme's loads are not in the engine's resource timing list, so the files are taken
# from the document: its scripts, style sheets and module preloads, and the font files of the
# faces that have loaded.
LOADED = """
const files = new Set(['/index.html']);
for (const e of document.querySelectorAll('script[src], link[rel=stylesheet], link[rel=modulepreload]'))
  files.add(new URL(e.src || e.href).pathname);
const loaded = [...document.fonts].filter((f) => f.status === 'loaded');
for (const sheet of document.styleSheets)
  for (const rule of sheet.cssRules)
    if (rule instanceof CSSFontFaceRule && loaded.some((f) => f.unicodeRange === rule.style.getPropertyValue('unicode-range')))
      for (const m of rule.style.getPropertyValue('src').matchAll(/url\\("?([^")]+)"?\\)/g))
        files.add(new URL(m[1], sheet.href || location.href).pathname);
return [...files];
"""


def first_load_bytes(prog, dist):
    files = {}
    for name in prog.eval(LOADED, window="overlay"):
        path = os.path.join(dist, name.lstrip("/"))
        files[name] = os.path.getsize(path) if os.path.isfile(path) else None
    return files


def frame_stats(b, start, cpu, chars):
    """Main-thread time of the frames from `start` to the last chunk's arrival. A frame is the
    interval between two animation-frame callbacks; only those in which the document changed
    count, each with the share of the answer's `chars` that had arrived by its end. "mean"
    charges all of the main thread's time in the span to those frames."""
    frames, end = b["frames"], b["lastChunk"]
    per_frame, intervals = [], []
    for (t0, _, _), (t1, changed, arrived) in zip(frames, frames[1:]):
        if t0 >= start and t1 <= end and changed:
            intervals.append(t1 - t0)
            per_frame.append((cpu(t0, t1), arrived / chars))
    quarters = []
    for q in range(4):
        part = [c for c, at in per_frame if q / 4 < at <= (q + 1) / 4]
        quarters.append(statistics.mean(part) if part else None)
    cpus = sorted(c for c, _ in per_frame) or [None]
    work = [w for t, w in b["work"] if start <= t <= end]
    return {
        "seconds": (end - start) / 1000,
        "frames": sum(1 for t, _, _ in frames if start <= t <= end), "rendered_frames": len(per_frame),
        "cpu_per_rendered_frame_ms": {"mean": cpu(start, end) / len(per_frame) if per_frame else None,
                                      "median": statistics.median(cpus) if per_frame else None,
                                      "p95": cpus[int(0.95 * (len(cpus) - 1))], "max": cpus[-1]},
        "cpu_per_frame_by_quarter_ms": quarters,
        "frame_interval_ms": {"median": statistics.median(intervals) if intervals else None,
                              "max": max(intervals, default=None)},
        "delivery_to_render_ms": statistics.mean(work) if work else None,
    }


def wait_window(prog, condition, limit=30):
    end = time.time() + limit
    while not condition(prog.request({"op": "windows"})["overlay"]):
        if time.time() > end:
            raise RuntimeError("the overlay did not change as expected")
        time.sleep(0.05)


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def store_key(exe, root, provider, key=BENCH_KEY):
    """Stores the key of a built-in provider through the program (one start of its own); the
    overlay offers its prompt field once a start finds the provider's key."""
    prog = Program(exe, root)
    try:
        prog.wait("document.querySelector('[data-view=overlay]')", window="overlay")
        prog.eval(f"await window.__PIMVORRA__.invoke('save_api_key', {{provider: '{provider}', key: '{key}'}});"
                  " return true;", window="overlay")
    finally:
        prog.stop()


def run_once(exe, size, args, text, warm_text, shape=None):
    flood = FLOODS[shape]() if shape in FLOODS else None
    chunks = round(args.chunks_per_100kb * size / 100)
    if flood:
        chunks = len(text)
    elif shape:
        chunks = max(1, min(chunks, args.shape_chunks))
    warm_chunks = round(args.chunks_per_100kb * len(warm_text) / 100_000)
    # The answer: all but its last --tail-kb at --gap-ms, a pause for the page to catch up, then
    # the tail at --tail-gap-ms, so the tail's frames show the cost of one chunk and one render
    # on top of an answer of the given length.
    tail = round(args.chunks_per_100kb * args.tail_kb / 100)
    gap, tail_gap = args.gap_ms / 1000, args.tail_gap_ms / 1000
    times = [i * gap for i in range(chunks - tail)]
    resume = (times[-1] + args.pause_s) if times else 0
    times += [resume + i * tail_gap for i in range(tail)]
    if flood:
        # As fast as the connection takes them: every write at once.
        tail, times = 0, [0] * chunks
    answers = [(pieces(warm_text, warm_chunks), [i * gap for i in range(warm_chunks)]),
               (pieces(text, chunks), times)]
    if shape:
        answers.append((pieces(text, chunks), times if flood else [i * gap for i in range(chunks)]))
    family, per_write = (flood[0], flood[2]) if flood else ("openai", 1)
    server = StreamServer(answers, family=family, per_write=per_write)
    if family == "anthropic":
        root = make_home("pv-bench-stream.", {"default_provider": "anthropic", "default_model": "claude-sonnet-4-5"},
                         vault_text=BENCH_VAULT_TEXT)
        os.environ["PIMVORRA_TEST_BASE_URLS"] = f"anthropic=http://127.0.0.1:{server.port}/v1"
        store_key(exe, root, family)
    else:
        root = make_home("pv-bench-stream.", {"default_provider": "loopback", "default_model": "loop-model"},
                         providers=[{"id": "loopback", "name": "Loopback Server", "requires_key": False,
                                     "base_url": f"http://127.0.0.1:{server.port}/v1"}])
        os.environ.pop("PIMVORRA_TEST_BASE_URLS", None)
    prog = Program(exe, root)
    try:
        prog.wait("document.activeElement?.getAttribute('aria-label') === 'Prompt'", window="overlay")
        loaded = first_load_bytes(prog, args.dist)
        # A first answer warms the engine up (its code reaches the optimising tiers, the
        # highlighter's grammars load); Escape clears it and hides the overlay, the hotkey brings
        # the overlay back for the measured answer.
        ask(prog, "warm up")
        prog.wait("document.querySelector('[data-role=answer]') && !document.querySelector('[data-view=streaming]')",
                  window="overlay", limit=300)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        prog.wait("!document.querySelector('[data-role=answer]')", window="overlay")
        wait_window(prog, lambda w: not w["visible"])
        subprocess.run(["xdotool", "key", "alt+space"], check=True)
        wait_window(prog, lambda w: w["visible"] and w["focused"])
        probe = prog.eval(PROBE, window="overlay")
        webs = web_processes(prog.proc.pid)
        sampler = MainThreadSampler(webs)
        ask(prog, "write a long answer")
        prog.eval("await window.__bench.addTail(); return 1;", window="overlay")
        prog.wait("window.__bench.finalPaint", window="overlay", limit=300)
        time.sleep(0.2)
        # A reply longer than the frames could parse as it came is shown over the frames after its
        # end: done when the document has not changed for a while.
        prog.wait(f"performance.timeOrigin + performance.now() - window.__bench.lastChange > {QUIET_MS}",
                  window="overlay", limit=600)
        b = prog.eval("window.__bench.stop = true; const B = window.__bench; return {frames: B.frames, "
                      "chunks: B.chunks, chars: B.chars, firstChunk: B.firstChunk, lastChunk: B.lastChunk, done: B.done, "
                      "finalCommit: B.finalCommit, finalPaint: B.finalPaint, lastChange: B.lastChange, work: B.work, "
                      "arrivals: B.arrivals, "
                      "answer: document.querySelector('[data-role=answer]').textContent.length};",
                      window="overlay")
        sampler.stop()
        pss = web_pss_mb(webs)
        escape = escape_during_render(prog) if shape else None
    finally:
        prog.stop()
        server.sock.close()
    chars = utf16_length(text)
    assert b["chars"] == chars, f"{b['chars']} of {chars} characters arrived"
    cpu = lambda t0, t1: (sampler.cpu_at(int(t1 * 1e6)) - sampler.cpu_at(int(t0 * 1e6))) / 1e6
    # The tail starts with the first arrival that brings a character of its pieces.
    before_tail = utf16_length("".join(pieces(text, chunks)[:chunks - tail]))
    tail_start = next((t for t, n in b["arrivals"] if n > before_tail), b["firstChunk"]) if tail else b["firstChunk"]
    return {
        "size_kb": size, "bytes": len(text.encode()), "chunks": chunks, "tail_chunks": tail,
        "chunk_events_in_page": b["chunks"],
        "web_processes": len(webs),
        "stream": frame_stats(b, b["firstChunk"], cpu, chars),
        "tail": frame_stats(b, tail_start, cpu, chars),
        "stream_s": (b["lastChunk"] - b["firstChunk"]) / 1000,
        "last_chunk_to_done_ms": b["done"] - b["lastChunk"],
        "last_chunk_to_final_paint_ms": b["finalPaint"] - b["lastChunk"],
        "last_chunk_to_final_commit_ms": b["finalCommit"] - b["lastChunk"],
        "last_chunk_to_final_paint_cpu_ms": (sampler.cpu_at(int(b["finalPaint"] * 1e6))
                                             - sampler.cpu_at(int(b["lastChunk"] * 1e6))) / 1e6,
        "server_last_write_to_final_paint_ms": b["finalPaint"] - server.last_write_ns / 1e6,
        "max_frame_interval_to_final_paint_ms": max(
            (t1 - t0 for (t0, _, _), (t1, _, _) in zip(b["frames"], b["frames"][1:])
             if t1 >= b["firstChunk"] and t0 <= b["finalPaint"]), default=None),
        "last_chunk_to_whole_text_ms": max(b["lastChange"], b["finalPaint"]) - b["lastChunk"],
        "max_frame_interval_to_whole_text_ms": max(
            (t1 - t0 for (t0, _, _), (t1, _, _) in zip(b["frames"], b["frames"][1:])
             if t1 >= b["firstChunk"] and t0 <= max(b["lastChange"], b["finalPaint"])), default=None),
        "max_chunk_to_frame_ms": chunk_to_frame(b),
        "max_write_to_frame_ms": write_to_frame(b, server.write_logs[1]),
        "shown_chars": b["answer"],
        "escape_to_hidden_ms": escape,
        "web_pss_mb": pss,
        "probe": probe, "first_load": loaded,
    }


def chunk_to_frame(b):
    """The longest time from a chunk's arrival to the next animation frame (whose paint follows)."""
    starts = [t for t, _, _ in b["frames"]]
    longest = 0
    for t, _ in b["arrivals"]:
        i = bisect.bisect_right(starts, t)
        if i < len(starts):
            longest = max(longest, starts[i] - t)
    return longest


def write_to_frame(b, writes):
    """The longest time from the server's write of a piece of the answer to the first animation
    frame after the page had all of it (both clocks are the machine's wall clock)."""
    starts = [t for t, _, _ in b["frames"]]
    arrivals = b["arrivals"]
    longest, a = 0, 0
    for t, n in writes:
        while a < len(arrivals) and arrivals[a][1] < n:
            a += 1
        if a == len(arrivals):
            break
        i = bisect.bisect_right(starts, arrivals[a][0])
        if i < len(starts):
            longest = max(longest, starts[i] - t)
    return longest


def escape_during_render(prog):
    """Asks again for the same reply and presses Escape once its last chunk has arrived (the
    final render under way): the time from the key to the overlay hidden, in ms."""
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    wait_window(prog, lambda w: not w["visible"])
    subprocess.run(["xdotool", "key", "alt+space"], check=True)
    wait_window(prog, lambda w: w["visible"] and w["focused"])
    prog.eval(PROBE, window="overlay")
    ask(prog, "the same again")
    prog.wait("window.__bench.done", window="overlay", limit=600)
    start = time.monotonic()
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    wait_window(prog, lambda w: not w["visible"], limit=600)
    return round((time.monotonic() - start) * 1000, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+", help="one or more builds, run in turn (e.g. before and after a change)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="25,100,400")
    ap.add_argument("--chunks-per-100kb", type=int, default=2000)
    ap.add_argument("--gap-ms", type=float, default=5)
    ap.add_argument("--tail-kb", type=float, default=10)
    ap.add_argument("--tail-gap-ms", type=float, default=25)
    ap.add_argument("--pause-s", type=float, default=2)
    ap.add_argument("--shapes", default="", help="hostile replies instead of sizes: all, or names of HOSTILE")
    ap.add_argument("--shape-chunks", type=int, default=2000)
    ap.add_argument("--dist", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "dist"))
    args = ap.parse_args()
    shapes = list(HOSTILE) if args.shapes == "all" else [s for s in args.shapes.split(",") if s]
    if shapes:
        texts = {s: FLOODS[s]()[1] if s in FLOODS else HOSTILE[s]() for s in shapes}
        sizes = shapes
    else:
        sizes = [int(s) for s in args.sizes.split(",")]
        texts = {s: answer(s * 1000) for s in sizes}
    warm_text = answer(25_000)
    runs = {(p, s): [] for p in args.programs for s in sizes}
    loads = [os.getloadavg()[0]]
    for r in range(args.rounds):
        for s, p in [(s, p) for s in sizes for p in args.programs]:
            if shapes:
                run = run_once(p, len(texts[s]) / 1000, args, texts[s], warm_text, shape=s)
                print(f"{p}\n  round {r + 1} {s}: last chunk -> final paint {run['last_chunk_to_final_paint_ms']:.0f} ms, "
                      f"-> whole text {run['last_chunk_to_whole_text_ms']:.0f} ms, longest frame "
                      f"{run['max_frame_interval_to_whole_text_ms']:.0f} ms, chunk -> frame at most "
                      f"{run['max_chunk_to_frame_ms']:.0f} ms (from the write {run['max_write_to_frame_ms']:.0f} ms), Escape -> hidden "
                      f"{run['escape_to_hidden_ms']} ms, {run['shown_chars']} chars shown in "
                      f"{run['chunk_events_in_page']} chunk events, web PSS {run['web_pss_mb']} MB (load {os.getloadavg()[0]:.1f})",
                      file=sys.stderr, flush=True)
                runs[(p, s)].append(run)
                loads.append(os.getloadavg()[0])
                continue
            run = run_once(p, s, args, texts[s], warm_text)
            runs[(p, s)].append(run)
            loads.append(os.getloadavg()[0])
            t = run["tail"]
            print(f"{p}\n  round {r + 1} {s:>3} KB: tail cpu/frame mean {t['cpu_per_rendered_frame_ms']['mean']} "
                  f"median {t['cpu_per_rendered_frame_ms']['median']} ms ({t['rendered_frames']}/{t['frames']} "
                  f"frames rendered); stream mean {run['stream']['cpu_per_rendered_frame_ms']['mean']} ms "
                  f"({run['stream']['rendered_frames']} frames); last chunk -> final paint "
                  f"{run['last_chunk_to_final_paint_ms']:.0f} ms (load {loads[-1]:.1f})", file=sys.stderr, flush=True)

    def median_of(values):
        """The median of each number in a nest of dicts and lists, over the runs."""
        first = values[0]
        if isinstance(first, dict):
            return {k: median_of([v[k] for v in values]) for k in first}
        if isinstance(first, list):
            return [median_of([v[i] for v in values]) for i in range(len(first))]
        numbers = [v for v in values if isinstance(v, (int, float))]
        return round(statistics.median(numbers), 2) if numbers else None

    first = runs[(args.programs[0], sizes[0])][0]
    out = {"rounds": args.rounds, "chunks_per_100kb": args.chunks_per_100kb, "gap_ms": args.gap_ms,
           "tail_kb": args.tail_kb, "tail_gap_ms": args.tail_gap_ms, "pause_s": args.pause_s,
           "load_average": {"min": min(loads), "max": max(loads)},
           "engine": first["probe"], "web_processes": first["web_processes"],
           "overlay_first_load": {"files": first["first_load"],
                                  "bytes": sum(v or 0 for v in first["first_load"].values())},
           "programs": {}}
    for p in args.programs:
        result = out["programs"][p] = {}
        for s in sizes:
            summary = median_of([{k: v for k, v in r.items() if k not in ("probe", "first_load")}
                                 for r in runs[(p, s)]])
            summary["last_chunk_to_final_paint_ms_max"] = max(r["last_chunk_to_final_paint_ms"] for r in runs[(p, s)])
            result[s if shapes else f"{s} KB"] = summary
        if len(sizes) > 1 and not shapes:
            small, large = result[f"{sizes[0]} KB"], result[f"{sizes[-1]} KB"]
            ratio = lambda a, b: round(a / b, 2) if a and b else None
            result["tail_cpu_ratio_largest_to_smallest"] = {
                k: ratio(large["tail"]["cpu_per_rendered_frame_ms"][k], small["tail"]["cpu_per_rendered_frame_ms"][k])
                for k in ("mean", "median")}
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
