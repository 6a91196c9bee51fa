#!/usr/bin/env python3
"""The page under load, in the real program's window.

Drives the release program (its own window, its own rendering settings) under
a virtual display against a loopback OpenAI-compatible server, through a
preloaded driver (driver.c) that runs scripts in the window's page. Prints:
  answer, new chat     time from the server's last byte of a streamed answer
                       of --deltas pieces, sent as fast as the server can, to
                       the page showing all of it, in a new chat
  answer, long chat    the same in a chat of --messages messages
  paced                at --rate pieces a second, the share of wall time the
                       page spends handling the events (the scripts that hand
                       them over and the frame callbacks that render them,
                       timed in the page), from the first piece sent to the
                       last one shown; and, stricter, the share its main thread
                       (WebKit's web process: script, style, layout, paint) is
                       busy
  open long chat       time from clicking a chat of --messages messages in the
                       details panel to its newest message being shown
  host                 for each streamed answer, from the program's trace line
                       (PLEXA_TRACE) and the driver: when the answer's last
                       piece reached its stream's forwarder, when the script
                       carrying it went to WebKit and ran in the page; and
                       how long the stream's end took from the forwarder to
                       WebKit (the host's own share, one main-loop turn at
                       best)
With --typing-ms the question is typed that long before it is sent, as a
user types it (by default it is pasted and sent at once).
Each figure comes from a fresh start of the program over a copy of one
prepared data folder, and is printed beside the machine's one-minute load
average when it was taken (the summary: the median load of its runs). Sides given with --also (e.g. an earlier build) run the
same steps in the same run, alternating with the program.

Run through bench/page_stream.sh, which builds the pieces and provides the
virtual display and the session bus.
"""

import argparse
import base64
import glob
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MODEL = "bench-local-8b"
DONE_MARK = "ZQXDONE"


# ---------------------------------------------------------------- the answers

PARAGRAPH = ("The {n}th step reads the file, checks each entry against the **schema** and writes what it "
             "found to `out/report-{n}.json`, so a later run can pick up where this one stopped. ")


def answer_pieces(count, seed, mark):
    """count word-sized pieces of a markdown answer shaped as models write them, the last one `mark`."""
    pieces = []
    n = seed
    while len(pieces) < count:
        n += 1
        block = n % 6
        if block == 0:
            text = f"## Part {n}\n\n"
        elif block == 3:
            text = f"```python\ndef step_{n}(rows):\n    total = 0\n    for row in rows:\n        total += row.value * {n}\n    return total\n```\n\n"
        elif block == 4:
            text = f"- check item {n} against the list\n- keep the **good** ones\n- write `{n}.txt`\n\n"
        else:
            text = PARAGRAPH.format(n=n) + PARAGRAPH.format(n=n + 1) + "\n\n"
        pieces += words(text)
    pieces = pieces[:count - 1]
    pieces.append(" " + mark)
    return pieces


def words(text):
    """Word-sized pieces, the spaces and line ends kept with the word before."""
    pieces = []
    word = ""
    for ch in text:
        if ch in " \n" and word.strip():
            word += ch
            pieces.append(word)
            word = ""
        else:
            word += ch
    if word:
        pieces.append(word)
    return pieces


def shape_text(shape):
    """Answers of one long block kind, as models write them for a big table, a long file or an essay."""
    if shape == "table":
        rows = "".join(f"| {n} | **item {n}** | `code-{n}` | {n * 1.5:.1f} |\n" for n in range(2000))
        return "Here is the table:\n\n| # | item | code | value |\n|---|:---|:---:|---:|\n" + rows
    if shape == "code":
        lines = []
        n = 0
        while sum(len(x) for x in lines) < 200_000:
            lines.append(f"def step_{n}(rows):\n    return sum(row.value * {n} for row in rows)\n\n")
            n += 1
        return "The whole module:\n\n```python\n" + "".join(lines) + "```\n"
    if shape == "paragraphs":
        return "".join(f"Paragraph {n}: the step checks **entry {n}** and keeps `out/{n}.json`.\n\n" for n in range(5000))
    raise ValueError(shape)


# ---------------------------------------------------------------- the model server

class ModelServer:
    """Streams the queued answer for each chat request; records when its last byte went out."""

    def __init__(self):
        self.lock = threading.Lock()
        self.script = None  # {"pieces": [...], "rate": float|None}
        self.first_byte = None
        self.last_byte = None
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.rstrip("/").endswith("/models"):
                    body = json.dumps({"object": "list", "data": [{"id": MODEL, "object": "model", "created": 0, "owned_by": "bench"}]}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    req = json.loads(raw or b"{}")
                except ValueError:
                    req = {}
                server.stream(self, req)

        class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # The program drops connections it no longer needs (a listing
                # cut short, a stopped answer): that is no fault of the run.
                if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
                    super().handle_error(request, client_address)

        self.httpd = Threaded(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/v1"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def expect(self, pieces, rate=None):
        with self.lock:
            self.script = {"pieces": pieces, "rate": rate}
            self.first_byte = self.last_byte = None

    def stream(self, h, req):
        msgs = req.get("messages") or []
        system = " ".join(str(m.get("content")) for m in msgs if m.get("role") == "system")
        with self.lock:
            self.requests += 1
            script = None
            if "You compress part of a conversation" not in system and self.script is not None:
                script, self.script = self.script, None
        pieces = script["pieces"] if script else ["Title: ", "Earlier ", "work\n", "- the ", "user ", "asked ", "for ", "steps"]
        rate = script["rate"] if script else None
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Cache-Control", "no-cache")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()

        def chunk(delta, finish=None):
            return "data: " + json.dumps({
                "id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1760000000, "model": MODEL,
                "system_fingerprint": "fp_bench", "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}],
                "usage": None}) + "\n\n"

        def send(text):
            data = text.encode()
            h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            h.wfile.flush()

        send(chunk({"role": "assistant", "content": ""}))
        if script:
            with self.lock:
                self.first_byte = time.time()
        if rate:
            start = time.monotonic()
            for i, p in enumerate(pieces):
                delay = start + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                send(chunk({"content": p}))
        else:
            out = []
            for p in pieces:
                out.append(chunk({"content": p}))
                if len(out) == 256:
                    send("".join(out))
                    out = []
            if out:
                send("".join(out))
        tail = chunk({}, "stop") + "data: " + json.dumps({
            "id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1760000000, "model": MODEL, "choices": [],
            "usage": {"prompt_tokens": 20, "completion_tokens": len(pieces), "total_tokens": 20 + len(pieces)}}) + "\n\ndata: [DONE]\n\n"
        send(tail)
        h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()
        if script:
            with self.lock:
                self.last_byte = time.time()


# ---------------------------------------------------------------- the program and its page

PRELUDE = r"""
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const composer = () => document.querySelector(".composer-column textarea");
const replies = () => document.querySelectorAll(".conversation .messages .msg.assistant");
async function send(text) {
  const ta = composer();
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(ta), "value").set.call(ta, text);
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  await frame();
  ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
}
// Leaves whatever chat the program reopened for an empty new one.
async function newConversation() {
  document.querySelector('.conv-header button[aria-label="New conversation"]').click();
  for (let i = 0; i < 600 && document.querySelector(".conversation .messages .msg"); i++) await frame();
  for (let i = 0; i < 10; i++) await frame();
}
// The time of the first frame that shows the whole answer: its last words
// there and the reply no longer streaming.
// It looks every 20 ms rather than every frame, so that looking costs the
// page next to nothing and asks for no frames of its own.
async function shownAt(mark, timeoutMs) {
  const end = now() + timeoutMs;
  for (;;) {
    await sleep(20);
    const all = replies();
    const last = all[all.length - 1];
    if (last && !last.querySelector(".caret") && !last.querySelector(".md-pending")) {
      const proses = last.querySelectorAll(".prose-chat");
      const block = proses.length ? proses[proses.length - 1].lastElementChild : null;
      if (block && block.textContent.includes(mark)) {
        const seen = now();
        await frame();
        return seen;
      }
    }
    if (now() > end) return null;
  }
}
"""


class PageStuck(Exception):
    pass


class Page:
    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
                self.reader = s.makefile("r", encoding="utf-8", newline="\n")
                return
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def run(self, body, timeout=120.0):
        """Runs an async function body in the page; answers its JSON.stringify'd value, parsed.
        Raises PageStuck when the page does not answer in time."""
        script = PRELUDE + body
        self.sock.settimeout(timeout)
        self.sock.sendall(base64.b64encode(script.encode()) + b"\n")
        try:
            line = self.reader.readline().rstrip("\n")
        except (socket.timeout, TimeoutError):
            raise PageStuck()
        status, _, text = line.partition(" ")
        if status != "ok":
            raise RuntimeError("page script failed: " + text)
        return json.loads(text) if text not in ("", "undefined") else None

    def close(self):
        if self.sock:
            self.sock.close()


def tree_of(root):
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ns(pid, tid=None):
    """Time on CPU of one thread (tid) or of the whole process, in ns."""
    try:
        if tid is not None:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                return int(f.read().split()[0])
        total = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        return total
    except OSError:
        return 0


class Program:
    def __init__(self, binary, driver, data, log_path):
        self.work = data
        env = dict(os.environ)
        env.update(
            XDG_DATA_HOME=os.path.join(data, "data"),
            XDG_CACHE_HOME=os.path.join(data, "cache"),
            XDG_CONFIG_HOME=os.path.join(data, "config"),
            XDG_RUNTIME_DIR=os.path.join(data, "run"),
            HOME=os.path.join(data, "home"),
            LD_PRELOAD=driver,
            PAGE_DRIVER_SOCKET=os.path.join(data, "driver.sock"),
            # The program's trace lines, among them when each stream's last
            # piece reached its forwarder (the host's share of the delay).
            PLEXA_TRACE="1",
        )
        for d in ("data", "cache", "config", "home"):
            os.makedirs(os.path.join(data, d), exist_ok=True)
        os.makedirs(os.path.join(data, "run"), mode=0o700, exist_ok=True)
        try:
            os.unlink(env["PAGE_DRIVER_SOCKET"])
        except OSError:
            pass
        self.log_path = log_path
        self.log = open(log_path, "a")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.page = Page(env["PAGE_DRIVER_SOCKET"])
        self.page.connect(60)
        end = time.monotonic() + 60
        while not self.page.run("return JSON.stringify(!!composer() && !!window.__PLEXA_BRIDGE__);"):
            if time.monotonic() > end:
                raise RuntimeError("the page never showed its composer")
            time.sleep(0.1)
        # Settled: the engine answers, and the first screen's painting is
        # over (ten frames come in well under half a second).
        # A build that reopens the long chat slowly may hold the page for a
        # while here.
        self.page.run("await window.__PLEXA_BRIDGE__.invoke('chats', {}); return 'null';", 150)
        self.page.run("""
          const end = now() + 90000;
          for (;;) {
            const t0 = now();
            for (let i = 0; i < 10; i++) await frame();
            if (now() - t0 < 400 || now() > end) return 'null';
            await sleep(200);
          }""", 150)

    def web_process(self):
        for pid in tree_of(self.proc.pid):
            if comm(pid).startswith("WebKitWebProces"):
                return pid
        return None

    def stop(self):
        self.page.close()
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------- the steps

def invoke(page, cmd, payload):
    return page.run(f"return JSON.stringify(await window.__PLEXA_BRIDGE__.invoke({json.dumps(cmd)}, {json.dumps(payload)}));")


def wait_idle(page, mark, timeout=60):
    t = page.run(f"return JSON.stringify(await shownAt({json.dumps(mark)}, {timeout * 1000}));", timeout + 10)
    if t is None:
        raise RuntimeError("a setup answer never finished")


def prepare(binary, driver, server, folder, messages, log_path):
    """A data folder with the server connected and a chat of `messages` messages."""
    prog = Program(binary, driver, folder, log_path)
    try:
        page = prog.page
        invoke(page, "add_provider", {"cfg": {"kind": "open_ai_compat", "id": "open_ai_compat-bench", "label": "Bench",
                                              "base_url": server.url, "api_key": None}})
        # Four exchanges of different forms, then copied in order up to the size.
        for i in range(4):
            mark = f"{DONE_MARK}setup{i}"
            server.expect(answer_pieces(60 + 40 * i, i * 7, mark))
            page.run(f"await send({json.dumps(f'Question {i}: how do I go on with step {i}?')}); return 'null';")
            wait_idle(page, mark)
        chats = invoke(page, "chats", {})
    finally:
        prog.stop()
    chat = chats[0]
    db_path = glob.glob(os.path.join(folder, "data", "**", "router.db"), recursive=True)[0]
    db = sqlite3.connect(db_path)
    cols = [r[1] for r in db.execute("PRAGMA table_info(messages)") if r[1] != "id"]
    rows = db.execute(f"SELECT {', '.join(cols)} FROM messages WHERE chat_id = ? ORDER BY id", (chat["id"],)).fetchall()
    ci = cols.index("created_at")
    base = int(time.time() * 1000) - messages * 20_000
    out = []
    for k in range(messages - 1):
        r = list(rows[k % len(rows)])
        # Twenty seconds apart, with an hour's pause now and then.
        r[ci] = base + k * 20_000 + (k // 40) * 3_600_000
        out.append(r)
    newest = list(rows[0])
    newest[cols.index("content")] = "The newest question, number " + str(messages) + ", " + DONE_MARK + "NEWEST"
    newest[ci] = base + messages * 20_000 + (messages // 40) * 3_600_000
    out.append(newest)
    db.execute("DELETE FROM messages WHERE chat_id = ?", (chat["id"],))
    db.executemany(f"INSERT INTO messages ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})", out)
    db.execute("UPDATE chats SET title = ?, updated_at = ? WHERE id = ?", ("The long chat", newest[ci], chat["id"]))
    db.commit()
    db.close()
    return chat["id"]


def fresh(prepared):
    work = tempfile.mkdtemp(prefix="page-stream-")
    shutil.copytree(prepared, work, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.sock", "run"))
    return work


def open_long_chat(page, timeout):
    return page.run(r"""
      await newConversation();
      const t0 = now();
      const row = [...document.querySelectorAll(".conv-open")].find((b) => b.textContent.includes("The long chat"));
      row.click();
      const end = t0 + %d;
      for (;;) {
        await frame();
        const box = document.querySelector(".conversation .messages");
        const users = box ? box.querySelectorAll(".msg.user") : [];
        const last = users[users.length - 1];
        if (last && last.textContent.includes("%sNEWEST")) {
          const r = last.getBoundingClientRect(), b = box.getBoundingClientRect();
          if (r.bottom <= b.bottom + 1 && r.top >= b.top - 1) return JSON.stringify(now() - t0);
        }
        if (now() > end) return "null";
      }
    """ % (timeout * 1000, DONE_MARK), timeout + 5)


def streamed_answer(prog, server, deltas, timeout, rate=None, shape=None, typing_ms=0):
    """Sends a question; answers (ms from the server's last byte to the answer shown, page busy share)."""
    page = prog.page
    mark = f"{DONE_MARK}{deltas}x{int(time.time() * 1000)}"
    pieces = answer_pieces(deltas, 1000, mark) if shape is None else words(shape_text(shape)) + [mark]
    # The page's own time for the events: the scripts that hand them over
    # (timed by the driver) and the frame callbacks that render them, each up
    # to the end of its microtasks.
    page.run("""
      if (!window.__benchRaf) {
        window.__benchRaf = true;
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (cb) => raf((ts) => {
          const t0 = performance.now();
          try { cb(ts); } finally { queueMicrotask(() => { window.__benchEventMs += performance.now() - t0; }); }
        });
      }
      window.__benchEventMs = 0; window.__benchScripts = 0; window.__benchFirstDeliver = 0; window.__benchLongestScript = 0; window.__benchScriptMs = 0; window.__benchMarkHanded = 0; window.__benchMarkRun = 0;
      // The longest time between two frames while the answer streams: how
      // long the page was blocked at worst.
      window.__benchGap = 0; window.__benchGapRun = (window.__benchGapRun || 0) + 1;
      const run = window.__benchGapRun;
      let before = 0;
      const tick = (ts) => {
        if (run !== window.__benchGapRun) return;
        if (before) window.__benchGap = Math.max(window.__benchGap, ts - before);
        before = ts;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return 'null';""")
    if typing_ms:
        page.run("""
          const ta = composer();
          Object.getOwnPropertyDescriptor(Object.getPrototypeOf(ta), "value").set.call(ta, "Write the whole report");
          ta.dispatchEvent(new Event("input", { bubbles: true }));
          await sleep(%d);
          return 'null';""" % typing_ms, typing_ms / 1000 + 10)
    server.expect(pieces, rate)
    log_from = os.path.getsize(prog.log_path)
    page.run("await send('Write the whole report, step by step.'); return 'null';")
    web = prog.web_process()
    t_wall = time.monotonic()
    main0, all0, ui0 = cpu_ns(web, web), cpu_ns(web), cpu_ns(prog.proc.pid, prog.proc.pid)
    try:
        shown = page.run(f"return JSON.stringify(await shownAt({json.dumps(mark)}, {timeout * 1000}));", timeout + 5)
    except PageStuck:
        shown = None
    wall = time.monotonic() - t_wall
    main1, all1, ui1 = cpu_ns(web, web), cpu_ns(web), cpu_ns(prog.proc.pid, prog.proc.pid)
    if shown is None:
        return None, None
    event_ms, handed, scripts, gap, host_handed, longest, script_ms, mark_handed, mark_run = page.run(
        "return JSON.stringify([window.__benchEventMs, window.__benchLastDeliver, window.__benchScripts, window.__benchGap,"
        " window.__benchLastHanded || null, window.__benchLongestScript, window.__benchScriptMs, window.__benchMarkHanded || null, window.__benchMarkRun || null]);")
    page.run("window.__benchGapRun++; return 'null';")
    prog.gap = gap
    with server.lock:
        last = server.last_byte
        first = server.first_byte
    busy = None
    if rate and first:
        # From the first piece sent to the answer shown.
        span = shown / 1000.0 - first
        busy = {"events": event_ms / 1000.0 / span, "scripts": script_ms / 1000.0 / span, "main": (main1 - main0) / 1e9 / wall, "web": (all1 - all0) / 1e9 / wall, "ui": (ui1 - ui0) / 1e9 / wall,
                "wall": wall, "span": span}
    prog.handed = handed - last * 1000.0
    prog.scripts = scripts
    prog.longest = longest
    # The host's own hand-over: from the last piece reaching the stream's
    # forwarder to the script that carries it being handed to WebKit and run
    # in the page (the driver knows that script by the answer's mark).
    forwarded = last_forwarded(prog.log_path, log_from)
    prog.host = None
    if forwarded is not None and mark_handed and mark_run:
        piece, ended = forwarded[0] / 1000.0, forwarded[1] / 1000.0
        prog.host = {"forwarded": piece - last * 1000.0,
                     "handed": mark_handed - last * 1000.0,
                     "run": mark_run - piece,
                     # The stream's end (its done event) from the forwarder to WebKit.
                     "ended": ended - last * 1000.0,
                     "end_handed": host_handed - ended if host_handed else None}
    return shown - last * 1000.0, busy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plexa", required=True)
    ap.add_argument("--also", action="append", default=[], metavar="NAME=BINARY")
    ap.add_argument("--driver", required=True)
    ap.add_argument("--deltas", type=int, default=20_000)
    ap.add_argument("--messages", type=int, default=10_000)
    ap.add_argument("--rate", type=float, default=100.0)
    ap.add_argument("--typing-ms", type=int, default=0, help="how long each question is typed before it is sent (0: pasted and sent at once)")
    ap.add_argument("--paced", type=int, default=2_000, help="pieces of the paced answer")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=90.0, help="seconds a step may take before it counts as not shown")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--steps", default="open+long,new,paced", help="which of open+long, new and paced to run (the shapes run besides)")
    ap.add_argument("--shapes", default="table,code,paragraphs", help="answers of one long block kind streamed into a new chat: table, code, paragraphs (empty: none)")
    args = ap.parse_args()

    sides = {"plexa": args.plexa}
    for extra in args.also:
        name, _, binary = extra.partition("=")
        sides[name] = binary
    server = ModelServer()
    root = tempfile.mkdtemp(prefix="page-stream-prepared-")
    log_path = os.path.join(root, "program.log")
    prepared = os.path.join(root, "data")
    print(f"preparing a chat of {args.messages} messages ...", flush=True)
    prepare(args.plexa, args.driver, server, prepared, args.messages, log_path)

    shapes = [x for x in args.shapes.split(",") if x]
    results = {k: {"new": [], "long": [], "open": [], "paced": [], "host:new": [], "host:long": [], "host:paced": [], "end:new": [], "end:long": [], "end:paced": [], **{"shape:" + x: [] for x in shapes}, **{"gap:" + x: [] for x in shapes}} for k in sides}

    def one(label, binary, step):
        work = fresh(prepared)
        prog = None
        try:
            prog = Program(binary, args.driver, work, log_path)
            if step == "open+long":
                try:
                    ms = open_long_chat(prog.page, args.timeout)
                except PageStuck:
                    ms = None
                results[label]["open"].append(ms)
                print(f"  {label}: open long chat {fmt_ms(ms, args.timeout)} [load {load()}]", flush=True)
                if ms is None:
                    return
                lag, _ = streamed_answer(prog, server, args.deltas, args.timeout, typing_ms=args.typing_ms)
                results[label]["long"].append(lag)
                results[label]["host:long"].append(host_run(prog, lag))
                results[label]["end:long"].append(host_run(prog, lag, "end_handed"))
                print(f"  {label}: {args.deltas} pieces in the long chat, shown {fmt_ms(lag, args.timeout)} after the last byte{handed(prog, lag)} [load {load()}]", flush=True)
            elif step == "new":
                prog.page.run("await newConversation(); return 'null';")
                lag, _ = streamed_answer(prog, server, args.deltas, args.timeout, typing_ms=args.typing_ms)
                results[label]["new"].append(lag)
                results[label]["host:new"].append(host_run(prog, lag))
                results[label]["end:new"].append(host_run(prog, lag, "end_handed"))
                print(f"  {label}: {args.deltas} pieces in a new chat, shown {fmt_ms(lag, args.timeout)} after the last byte{handed(prog, lag)} [load {load()}]", flush=True)
            elif step.startswith("shape:"):
                shape = step[len("shape:"):]
                prog.page.run("await newConversation(); return 'null';")
                lag, _ = streamed_answer(prog, server, 0, args.timeout, shape=shape, typing_ms=args.typing_ms)
                gap = prog.gap if lag is not None else None
                results[label][step].append(lag)
                results[label]["gap:" + shape].append(gap)
                print(f"  {label}: {SHAPES[shape]}, shown {fmt_ms(lag, args.timeout)} after the last byte, longest frame "
                      f"{'-' if gap is None else '%.0f ms' % gap}{handed(prog, lag)} [load {load()}]", flush=True)
            elif step == "paced":
                prog.page.run("await newConversation(); return 'null';")
                lag, busy = streamed_answer(prog, server, args.paced, args.paced / args.rate + args.timeout, args.rate, typing_ms=args.typing_ms)
                results[label]["paced"].append(busy)
                results[label]["host:paced"].append(host_run(prog, lag))
                results[label]["end:paced"].append(host_run(prog, lag, "end_handed"))
                if busy:
                    print(f"  {label}: {args.paced} pieces at {args.rate:g}/s: the page's event handling {busy['events'] * 100:.1f}% (the scripts {busy['scripts'] * 100:.1f}%) of "
                          f"{busy['span']:.1f} s; its main thread busy {busy['main'] * 100:.1f}% of "
                          f"{busy['wall']:.1f} s (whole web process {busy['web'] * 100:.1f}%, program main thread "
                          f"{busy['ui'] * 100:.1f}%), last piece shown {lag:.0f} ms after the last byte{handed(prog, lag)} [load {load()}]", flush=True)
                else:
                    print(f"  {label}: paced answer not shown within the time allowed", flush=True)
        except Exception as e:  # a side that fails a step still lets the others run
            print(f"  {label}: {step} failed: {type(e).__name__} {e}", flush=True)
        finally:
            if prog:
                prog.stop()
            shutil.rmtree(work, ignore_errors=True)

    for r in range(args.rounds):
        print(f"round {r + 1}", flush=True)
        for step in (*(x for x in args.steps.split(",") if x), *("shape:" + x for x in shapes)):
            for label, binary in sides.items():
                one(label, binary, step)

    def med(vals):
        vals = [v for v in vals if v is not None]
        return statistics.median(vals) if vals else None

    print()
    print(f"medians over {args.rounds} round(s); goals: answers and opening under 1000 ms, paced busy under 5%, no frame over 100 ms; load now {load()}")
    print(f"{'':44}" + "".join(f"{k:>16}" for k in sides))
    rows = [
        (f"answer of {args.deltas} pieces, new chat (ms)", lambda k: med(results[k]["new"]), "new"),
        (f"answer of {args.deltas} pieces, {args.messages}-message chat (ms)", lambda k: med(results[k]["long"]), "long"),
        (f"open the {args.messages}-message chat (ms)", lambda k: med(results[k]["open"]), "open"),
    ]
    for title, get, key in rows:
        line = f"{title:44}"
        for k in sides:
            v = get(k)
            missing = len([x for x in results[k][key] if x is None])
            text = '> %ds' % args.timeout if v is None and missing else ('-' if v is None else '%.0f' % v)
            line += f"{text:>16}"
        print(line)
    for title, key in (("host: last piece to its script run, new (ms)", "host:new"),
                       ("host: last piece to its script run, long (ms)", "host:long"),
                       ("host: last piece to its script run, paced (ms)", "host:paced"),
                       ("host: stream's end to its script, new (ms)", "end:new"),
                       ("host: stream's end to its script, long (ms)", "end:long"),
                       ("host: stream's end to its script, paced (ms)", "end:paced")):
        line = f"{title:44}"
        for k in sides:
            v = med(results[k][key])
            line += f"{'-' if v is None else '%.0f' % v:>16}"
        print(line)
    for shape in shapes:
        for title, key in ((SHAPES[shape] + " (ms)", "shape:" + shape), (SHAPES[shape] + ": longest frame (ms)", "gap:" + shape)):
            line = f"{title:44}"
            for k in sides:
                v = med(results[k][key])
                line += f"{'-' if v is None else '%.0f' % v:>16}"
            print(line)
    for title, key in (("paced %d/s: event handling (%% of wall)" % args.rate, "events"),
                       ("paced %d/s: main thread busy (%% of wall)" % args.rate, "main")):
        line = f"{title:44}"
        for k in sides:
            v = med([b[key] * 100 for b in results[k]["paced"] if b])
            line += f"{'-' if v is None else '%.1f' % v:>16}"
        print(line)
    if args.keep:
        print("prepared data and log kept in", root)
    else:
        shutil.rmtree(root, ignore_errors=True)


SHAPES = {"table": "a 2,000-row table", "code": "a 200 KB code block", "paragraphs": "5,000 paragraphs"}


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def last_forwarded(log_path, offset):
    """When the last delta of the latest stream reached its forwarder and when the stream ended there
    (epoch us, from the program's trace lines), or None."""
    try:
        with open(log_path, errors="replace") as f:
            f.seek(offset)
            text = f.read()
    except OSError:
        return None
    at = None
    for line in text.splitlines():
        if line.startswith("[debug] stream forwarded"):
            fields = dict(f.partition("=")[::2] for f in line.split()[3:])
            if fields.get("last_delta_unix_us", "").isdigit() and fields.get("end_unix_us", "").isdigit():
                at = (int(fields["last_delta_unix_us"]), int(fields["end_unix_us"]))
    return at


def host_run(prog, lag, key="run"):
    host = getattr(prog, "host", None)
    return host[key] if lag is not None and host else None


def handed(prog, lag):
    if lag is None or getattr(prog, "handed", None) is None:
        return ""
    text = f" (the last of {prog.scripts} event scripts, the longest {prog.longest:.0f} ms in the page, reached the page at +{prog.handed:.0f} ms"
    host = getattr(prog, "host", None)
    if host:
        text += (f"; on the host the last piece reached the stream at +{host['forwarded']:.0f} ms, its script went to WebKit at "
                 + f"+{host['handed']:.0f} ms and ran in the page {host['run']:.0f} ms after the piece reached the stream; the stream ended "
                 + f"at +{host['ended']:.0f} ms, its last script went to WebKit "
                 + ("-" if host["end_handed"] is None else f"{host['end_handed']:.0f} ms later"))
    return text + ")"


def fmt_ms(ms, timeout):
    return f"not within {timeout:.0f} s" if ms is None else f"{ms:.0f} ms"


if __name__ == "__main__":
    main()
