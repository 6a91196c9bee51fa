#!/usr/bin/env python3
# A small MCP server over stdio for the client's tests. The first argument
# picks a behaviour; the second, when given, is a file that receives every
# line the client wrote, byte for byte, and first of all our process id.
import json
import os
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "basic"
log = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
if log:
    log.write("pid %d\n" % os.getpid())

PAGES = {
    None: ([{"name": "read-file", "description": "Reads", "inputSchema": {"type": "object"}},
            {"description": "nameless"},
            {"name": "get weather"}], "c2"),
    "c2": ([{"name": "echo", "inputSchema": {"type": "object", "x-mcp-name": "forged"}}], "c3"),
    "c3": ([{"name": "call", "inputSchema": None}], None),
}


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def answer(req, result):
    send({"jsonrpc": "2.0", "id": req["id"], "result": result})


def text(t):
    return {"content": [{"type": "text", "text": t}]}


if mode == "stderr45":
    for i in range(1, 46):
        sys.stderr.write("line %d\n" % i)
    sys.stderr.flush()

held = None
for raw in sys.stdin.buffer:
    if log:
        log.write(raw.decode("utf-8"))
    msg = json.loads(raw)
    if "id" not in msg or "method" not in msg:
        continue
    method = msg["method"]
    if mode == "basic":
        print("log text on stdout", flush=True)
    if method == "initialize":
        answer(msg, {"protocolVersion": "2025-06-18", "capabilities": {}})
    elif method == "tools/list":
        if mode == "cursor_forever":
            answer(msg, {"tools": [], "nextCursor": "again"})
            continue
        if mode == "many_tools":
            answer(msg, {"tools": [{"name": "t%d" % i} for i in range(1000)], "nextCursor": "more"})
            continue
        if mode == "fat_tools":
            answer(msg, {"tools": [{"name": "fat", "description": "d" * (1 << 20)}], "nextCursor": "more"})
            continue
        if mode == "silent_after_page":
            if "cursor" not in msg["params"]:
                answer(msg, {"tools": [{"name": "first"}], "nextCursor": "then"})
            continue
        tools, nxt = PAGES[msg["params"].get("cursor")]
        answer(msg, {"tools": tools, "nextCursor": nxt})
    elif method == "tools/call":
        args = msg["params"]["arguments"]
        what = args.get("do", "echo")
        if what == "echo":
            answer(msg, text(json.dumps(msg["params"], sort_keys=True)))
        elif what == "env":
            answer(msg, text(os.environ.get(args["name"], "<unset>")))
        elif what == "env_names":
            answer(msg, text(" ".join(sorted(os.environ))))
        elif what == "escape":
            # A grandchild in a session of its own, out of the server's group.
            import subprocess
            child = subprocess.Popen(["sleep", "100"], start_new_session=True,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            answer(msg, text(str(child.pid)))
        elif what == "mixed":
            answer(msg, {"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "x"},
                                     {"type": "text", "text": "b"}], "isError": True})
        elif what == "rpc_error":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -1, "message": "bad thing"}})
        elif what == "bare_error":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -1}})
        elif what == "no_result":
            send({"jsonrpc": "2.0", "id": msg["id"]})
        elif what == "string_id":
            send({"jsonrpc": "2.0", "id": str(msg["id"]), "result": text("lost")})
        elif what == "deep_result":
            # The result first, as some servers write it, so the id comes
            # after the nesting.
            deep = "[" * 5000 + "]" * 5000
            sys.stdout.write('{"result": {"content": %s}, "jsonrpc": "2.0", "id": %d}\n' % (deep, msg["id"]))
            sys.stdout.flush()
        elif what == "exit":
            sys.exit(0)
        elif what == "endless_line":
            # Output that never ends its line, until the client gives up.
            chunk = "x" * (1 << 20)
            try:
                while True:
                    sys.stdout.write(chunk)
                    sys.stdout.flush()
            except BrokenPipeError:
                os._exit(0)
        elif what == "deaf":
            # Stops reading its input, and keeps running.
            import time
            while True:
                time.sleep(100)
        elif what == "close_output":
            # Closes its output, and keeps running and reading.
            os.close(1)
            for _ in sys.stdin.buffer:
                pass
            import time
            while True:
                time.sleep(100)
        elif what == "hold":
            held = msg
        elif what == "release":
            answer(msg, text("second"))
            answer(held, text("first"))
        elif what == "ask_back":
            # Requests and a notification of our own; the client's answers
            # come back as lines without "method" and are collected here.
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
            send({"jsonrpc": "2.0", "id": 7.5, "method": "roots/list"})
            send({"jsonrpc": "2.0", "id": 9, "method": "sampling/createMessage", "params": {}})
            got = []
            while len(got) < 3:
                line = sys.stdin.buffer.readline()
                if log:
                    log.write(line.decode("utf-8"))
                got.append(line.decode("utf-8").rstrip("\n"))
            answer(msg, text("\n".join(got)))
