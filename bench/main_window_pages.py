#!/usr/bin/env python3
"""The main window's history and usage pages at scale, in the real engine.

Seeds 10,000 conversations (with two messages each) straight into pimvorra.db and 100,000 usage
rows through the real `save_token_usage` command, starts the test build serving ui/dist with its
control channel, shows the main window, and measures inside the page:
  * first paint of a page: from the click on the rail button to the frame after its list or
    report is in the document (two animation frames after the content appeared), per page;
  * a history keystroke: from one typed character's input event to the next painted frame, and
    to the painted frame in which the list shows the text typed (it follows the field deferred);
  * PSS (kB) of the program and its web processes, in all and by process with each one's
    anonymous memory: idle with both windows loaded, after every page has been opened once (the
    first of the first showings, then Settings), after the rounds and the report commands, and
    30 s after that;
  * where a first paint goes: each report command's round trip from the page (invoke to the
    parsed answer) and the size of its answer, measured alone;
  * the longest the program's main loop was held while a page came up (the test build's
    loop_watch: the longest gap between two ticks of a 1 ms timer), per page;
  * the same first paint of the settings page, which loads nothing: the floor of a page change.
Each figure is the median of --rounds runs (the page is left and opened again each time); the
first showings (the page keeps a loaded list between showings) are the median of --first-rounds
runs, each after a reload of the main window's page (one second after the page is up, and again
with the page chosen as soon as it is up).

Usage: main_window_pages.py PROGRAM [--rounds N] [--first-rounds N] [--conversations N] [--usage N]
                            [--seeded DIR] [--no-settle]
--seeded DIR keeps a copy of the seeded database in DIR and, when one is there, starts from it
instead of seeding again (the idle PSS is then taken without the seeding calls' traces).
Run inside scripts/desktop-session.
"""
import argparse, json, os, socket, sqlite3, statistics, subprocess, tempfile, time, uuid, datetime, re, sys

SCHEMA = """
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT 'New Chat', provider TEXT NOT NULL,
  model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'system')),
  content TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_messages_conversation ON messages(conversation_id);
"""
PROVIDERS = [("openai", "gpt-4o"), ("anthropic", "claude-sonnet-4-5"), ("google", "gemini-2.5-flash"), ("ollama", "llama3"), ("mistral", "mistral-large")]


class Program:
    def __init__(self, exe, root):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state", XDG_CACHE_HOME=f"{root}/cache",
                   XDG_CONFIG_HOME=f"{root}/config", HOME=f"{root}/home", ASAN_OPTIONS="detect_leaks=0",
                   PIMVORRA_TEST_CONTROL="127.0.0.1:%d" % self.srv.getsockname()[1])
        os.makedirs(env["HOME"], exist_ok=True)
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=open(f"{root}/stderr.txt", "w"))
        self.srv.settimeout(120)
        conn, _ = self.srv.accept()
        self.f = conn.makefile("rw")
        self.id = 0

    def request(self, r):
        self.id += 1
        r["id"] = self.id
        self.f.write(json.dumps(r) + "\n")
        self.f.flush()
        while True:
            a = json.loads(self.f.readline())
            if a.get("id") == self.id:
                if not a.get("ok"):
                    raise RuntimeError(a.get("error"))
                return a.get("value")

    def eval(self, script, window="main"):
        return self.request({"op": "eval", "window": window, "script": script})

    def wait(self, condition, window="main", limit=120):
        end = time.time() + limit
        while time.time() < end:
            if self.eval(f"return !!({condition});", window):
                return
            time.sleep(0.05)
        raise RuntimeError("timed out: " + condition)

    def pss_kb(self):
        """PSS of the program and every process below it (the web processes), in all and by
        process name (the program, WebKitWebProcess, WebKitNetworkProcess), and each one's
        anonymous memory (its heaps; PSS also holds its share of the libraries, which moves as
        other programs that map them start and end)."""
        pids, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            pids.append(pid)
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    todo += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
            except OSError:
                pass
        out = {"total": 0}
        for pid in pids:
            try:
                rollup = open(f"/proc/{pid}/smaps_rollup").read()
                name = "program" if pid == self.proc.pid else open(f"/proc/{pid}/comm").read().strip()
            except OSError:
                continue
            pss = int(re.search(r"^Pss:\s+(\d+)", rollup, re.M).group(1))
            anon = int(re.search(r"^Anonymous:\s+(\d+)", rollup, re.M).group(1))
            out["total"] += pss
            out[name] = out.get(name, 0) + pss
            out[name + " anonymous"] = out.get(name + " anonymous", 0) + anon
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


# The time from the click to the second frame after `ready` holds, measured by the page itself,
# with where it went: `answered` when the page's channel starts parsing the last large answer (the
# native command and the delivery), `parsed` when that parse ends, `in_document` when the content
# is in the document (React's work) and `painted` (layout and paint of the next two frames).
FIRST_PAINT = """
const marks = {};
const parse = JSON.parse;
JSON.parse = function (text, reviver) {
  const large = typeof text === 'string' && text.length > 100000;
  if (large) marks.answered = performance.now() - t0;
  const value = parse.call(JSON, text, reviver);
  if (large) marks.parsed = performance.now() - t0;
  return value;
};
let painted;
const done = new Promise((resolve) => (painted = resolve));
// Two frames from the moment the content is in the document: the first draws it, the second
// begins once that one is painted.
const seen = () => {
  if (marks.in_document !== undefined || !(%(ready)s)) return;
  marks.in_document = performance.now() - t0;
  requestAnimationFrame(() => requestAnimationFrame(painted));
};
const observer = new MutationObserver(seen);
observer.observe(document.body, { childList: true, subtree: true });
const t0 = performance.now();
try {
  document.querySelector('nav[aria-label=Pages] button[aria-label=%(page)s]').click();
  seen();
  await done;
} finally {
  observer.disconnect();
  JSON.parse = parse;
}
marks.painted = performance.now() - t0;
return marks;
"""

# One character typed into the search: the input event with React's update (the work, to the end
# of its microtasks), and the time to the frame that shows it (after the frame's paint).
KEYSTROKE = """
const input = document.querySelector("input[aria-label='Search conversations']");
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const afterPaint = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); }));
const work = [], frame = [], listed = [];
for (const ch of %s) {
  await afterPaint();
  const t0 = performance.now();
  setter.call(input, input.value + ch);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await Promise.resolve();
  work.push(performance.now() - t0);
  await afterPaint();
  frame.push(performance.now() - t0);
  // The list follows the field when it can (a deferred render): wait for it to show this text.
  while (document.querySelector('[data-testid=history-list][aria-busy=true]')) await afterPaint();
  listed.push(performance.now() - t0);
}
setter.call(input, '');
input.dispatchEvent(new Event('input', { bubbles: true }));
return [work, frame, listed];
"""

# One command's round trip from the page: the invoke to its parsed answer, and the answer's size.
COMMAND = """
const t0 = performance.now();
const answer = await window.__PIMVORRA__.invoke(%s, {});
return [performance.now() - t0, JSON.stringify(answer).length];
"""
REPORTS = ["get_conversations", "get_usage_summary", "get_usage_by_provider", "get_usage_per_conversation"]


def first_paint(prog, page, ready):
    """The page's first-paint marks, with the longest hold of the main loop meanwhile."""
    try:
        prog.request({"op": "loop_watch", "start": True})
        watched = True
    except RuntimeError:  # a test build from before the op
        watched = False
    marks = prog.eval(FIRST_PAINT % {"page": page, "ready": ready})
    if watched:
        marks["loop_held"] = prog.request({"op": "loop_watch"})
    return marks


def split(runs):
    """Medians of each mark of the first-paint runs, and the slowest run's total."""
    keys = ["answered", "parsed", "in_document", "painted", "loop_held"]
    out = {k: round(statistics.median(r[k] for r in runs), 1) for k in keys if all(k in r for r in runs)}
    out["max"] = round(max(r["painted"] for r in runs), 1)
    if "loop_held" in out:
        out["loop_held_max"] = round(max(r["loop_held"] for r in runs), 1)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--first-rounds", type=int, default=3)
    ap.add_argument("--conversations", type=int, default=10_000)
    ap.add_argument("--usage", type=int, default=100_000)
    ap.add_argument("--seeded")
    ap.add_argument("--no-settle", action="store_true", help="skip the 30 s wait before the last memory figure")
    args = ap.parse_args()
    kept = os.path.join(args.seeded, "pimvorra.db") if args.seeded else None
    reuse = kept is not None and os.path.exists(kept)
    root = tempfile.mkdtemp(prefix="pv-bench-main.")
    data = f"{root}/data/com.pimvorra.app"
    os.makedirs(data)
    json.dump({"app_settings": {"default_provider": "ollama", "default_model": "llama3", "theme": "dark"}}, open(f"{data}/settings.json", "w"))
    db = sqlite3.connect(f"{data}/pimvorra.db")
    if reuse:
        with sqlite3.connect(kept) as source:
            source.backup(db)
        args.conversations = db.execute("SELECT COUNT(*) FROM conversations").fetchone()[0]
        args.usage = db.execute("SELECT COUNT(*) FROM token_usage").fetchone()[0]
    else:
        db.executescript(SCHEMA)
    now = datetime.datetime.now(datetime.timezone.utc)
    ids = []
    for i in range(0 if reuse else args.conversations):
        cid = str(uuid.uuid4())
        ids.append(cid)
        p, m = PROVIDERS[i % len(PROVIDERS)]
        t = (now - datetime.timedelta(minutes=37 * i)).strftime("%Y-%m-%d %H:%M:%S")
        db.execute("INSERT INTO conversations VALUES (?,?,?,?,?,?)", (cid, f"Conversation {i} about topic {i % 97}", p, m, t, t))
        db.execute("INSERT INTO messages VALUES (?,?,?,?,?)", (str(uuid.uuid4()), cid, "user", "question", t))
        db.execute("INSERT INTO messages VALUES (?,?,?,?,?)", (str(uuid.uuid4()), cid, "assistant", "answer", t))
    db.commit()
    db.close()

    prog = Program(args.program, root)
    try:
        prog.wait("document.querySelector('nav[aria-label=Pages]')")
        prog.wait("document.querySelector('[data-view]') || true", window="overlay")
        # Usage rows through the real command, in batches of parallel calls.
        t0 = time.time()
        batch = 2000
        for start in range(0, 0 if reuse else args.usage, batch):
            n = min(batch, args.usage - start)
            prog.eval(f"""
              const ids = {json.dumps([ids[(start + k) % len(ids)] for k in range(n)])};
              const p = {json.dumps(PROVIDERS)};
              await Promise.all(ids.map((id, k) => window.__PIMVORRA__.invoke('save_token_usage',
                {{conversationId: id, provider: p[k % p.length][0], model: p[k % p.length][1], inputTokens: 100 + k, outputTokens: 50 + k}})));
              return 1;""")
        seed_s = time.time() - t0
        if kept and not reuse:
            os.makedirs(args.seeded, exist_ok=True)
            with sqlite3.connect(f"{data}/pimvorra.db") as source, sqlite3.connect(kept) as copy:
                source.backup(copy)
        prog.eval("await window.__PIMVORRA__.invoke('show_main_window'); return 1;")
        time.sleep(2)
        idle = prog.pss_kb()

        # First showings: the page keeps what a page loaded until it is loaded again, so each of
        # these rounds reloads the main window's page first. The later rounds show pages that
        # were shown before.
        SETTINGS = "document.querySelector('nav[aria-label=\"Settings sections\"]')"
        first_history, first_usage = [], []
        for i in range(args.first_rounds):
            if i > 0:
                prog.eval("setTimeout(() => location.reload(), 0); return 1;")
                time.sleep(1)
                prog.wait("document.querySelector('nav[aria-label=Pages]')")
                time.sleep(1)
            first_history.append(first_paint(prog, "History", "document.querySelector('[data-testid=history-row]')"))
            first_usage.append(first_paint(prog, "Usage", "document.querySelector('[data-testid=conversation-table]')"))
            if i == 0:
                first_paint(prog, "Settings", SETTINGS)
                first_paint(prog, "Chat", "document.querySelector('[data-testid=chat-messages]')")
                time.sleep(2)
                once = prog.pss_kb()
        first_visit = {"history": split(first_history), "usage": split(first_usage)}
        # The same first showings, the page chosen as soon as the main window's page is up
        # (whatever it starts loading by itself once shown has had no time to finish).
        at_once = {"History": [], "Usage": []}
        for i in range(args.first_rounds):
            for page, ready in (("History", "document.querySelector('[data-testid=history-row]')"),
                                ("Usage", "document.querySelector('[data-testid=conversation-table]')")):
                prog.eval("setTimeout(() => location.reload(), 0); return 1;")
                time.sleep(1)
                prog.wait("document.querySelector('nav[aria-label=Pages]')")
                at_once[page].append(first_paint(prog, page, ready))
        first_visit["history_chosen_at_once"] = split(at_once["History"])
        first_visit["usage_chosen_at_once"] = split(at_once["Usage"])
        history, usage, settings, work, frame, listed = [], [], [], [], [], []
        for _ in range(args.rounds):
            settings.append(first_paint(prog, "Settings", SETTINGS))
            first_paint(prog, "Chat", "document.querySelector('[data-testid=chat-messages]')")
            history.append(first_paint(prog, "History", "document.querySelector('[data-testid=history-row]')"))
            w, f, l = prog.eval(KEYSTROKE % json.dumps("topic 4"))
            work += w
            frame += f
            listed += l
            usage.append(first_paint(prog, "Usage", "document.querySelector('[data-testid=conversation-table]')"))
        commands = {}
        for name in REPORTS:
            runs = [prog.eval(COMMAND % json.dumps(name)) for _ in range(args.rounds)]
            commands[name] = {"median_ms": round(statistics.median(r[0] for r in runs), 1), "answer_bytes": runs[0][1]}
        first_paint(prog, "Settings", SETTINGS)
        time.sleep(2)
        after = prog.pss_kb()
        # What the engine gives back by itself once the window is left alone.
        if not args.no_settle:
            time.sleep(30)
        settled = prog.pss_kb()
        drawn = None
        first_paint(prog, "History", "document.querySelector('[data-testid=history-row]')")
        drawn = prog.eval("return document.querySelectorAll('[data-testid=history-row]').length;")
        print(json.dumps({
            "conversations": args.conversations, "usage_rows": args.usage, "seed_usage_s": round(seed_s, 1),
            "first_showing_ms": first_visit,
            "history_first_paint_ms": split(history),
            "usage_first_paint_ms": split(usage),
            "settings_first_paint_ms": split(settings),
            "history_keystroke_work_ms": {"median": round(statistics.median(work), 2), "max": round(max(work), 2)},
            "history_keystroke_to_frame_ms": {"median": round(statistics.median(frame), 1), "max": round(max(frame), 1)},
            "history_keystroke_to_list_ms": {"median": round(statistics.median(listed), 1), "max": round(max(listed), 1)},
            "history_rows_drawn": drawn,
            "report_round_trips": commands,
            "load_average": open("/proc/loadavg").read().split()[:3],
            "pss_kb": {"idle": idle, "every_page_once": once, "after_rounds": after, "after_rounds_30s_later": settled},
        }, indent=1))
    finally:
        prog.stop()


if __name__ == "__main__":
    main()
