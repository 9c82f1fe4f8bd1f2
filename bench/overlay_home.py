"""The set-up the overlay's benchmarks share: a private home for one start of a test build (its
settings record, custom providers and vault text), and a prompt typed into the overlay as a user
types it. Never part of the test suite."""
import json, os, socket, subprocess, tempfile, threading

# A whole settings record (the program refuses one with a field missing, and then every start
# goes through the page's error path): the program's usual values, the dark looks, no agent.
SETTINGS = {"default_provider": "ollama", "default_model": "llama3", "hotkey": "Alt+Space",
            "overlay_width": 700, "overlay_max_height": 600, "escape_clears_chat": True,
            "auto_start": False, "system_prompt": "", "theme": "dark", "overlay_theme": "dark",
            "overlay_pinned": False, "agent_tools_enabled": False, "auto_approve_tools": False}


def make_home(prefix, settings, providers=None, vault_text=None):
    """A new folder for Program(exe, root): the settings record with `settings` laid over it, the
    custom `providers` when given, and with `vault_text` the installation's vault text, which the
    programs started afterwards find through XDG_CONFIG_DIRS (so they can store keys)."""
    root = tempfile.mkdtemp(prefix=prefix)
    data = f"{root}/data/com.pimvorra.app"
    os.makedirs(data)
    with open(f"{data}/settings.json", "w") as out:
        json.dump({"app_settings": {**SETTINGS, **settings}}, out)
    if providers is not None:
        with open(f"{data}/custom_providers.json", "w") as out:
            json.dump({"providers": providers}, out)
    if vault_text is not None:
        os.makedirs(f"{root}/xdg/pimvorra")
        with open(f"{root}/xdg/pimvorra/vault-text", "w") as out:
            out.write(vault_text + "\n")
        os.environ["XDG_CONFIG_DIRS"] = f"{root}/xdg"
    return root


def ask(prog, prompt):
    """Types the prompt into the focused overlay and sends it, as a user does."""
    prog.wait("document.activeElement?.getAttribute('aria-label') === 'Prompt'", window="overlay")
    subprocess.run(["xdotool", "type", "--delay", "5", "--", prompt], check=True)
    prog.wait(f"document.activeElement.value === {json.dumps(prompt)}", window="overlay")
    subprocess.run(["xdotool", "key", "Return"], check=True)


class LoopbackServer:
    """A loopback HTTP server: each connection on a thread of its own, its requests handed in
    turn to respond(conn, method, path, body), which subclasses write."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = conn.makefile("rb")
        try:
            for method, path, body in read_requests(f):
                self.respond(conn, method, path, body)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def respond(self, conn, method, path, body):
        raise NotImplementedError


def read_requests(f):
    """Yields (method, path, body) for each HTTP/1.1 request read from the file `f`."""
    while True:
        line = f.readline()
        if not line:
            return
        method, path = line.split()[:2]
        length = 0
        while (h := f.readline().strip()):
            k, _, v = h.partition(b":")
            if k.lower() == b"content-length":
                length = int(v)
        yield method, path, f.read(length)
