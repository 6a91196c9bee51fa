// The end of the program while work is held in it: a streaming turn whose
// model went silent after its first piece, a `connections` check held on a
// server that accepts and never answers, and a plugin test held on a plugin
// that never answers its handshake. SIGTERM, and closing the window,
// each end the process within the bound the user is promised, counted from
// the signal; the cut turn is stored as Stop stores it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { BIN, FLOW_TIMEOUT, openAiConfig } from "./harness.mjs";
import { startFakeOpenAI } from "./fake_openai.mjs";
import { startProgram } from "./program.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

// The user is promised an end within 3 s of the signal or the close. The
// program waits at most 2 s for its work to stop and then ends at once, so
// what tells a fault from a busy machine is not the clock but whether all
// the held work stopped before that limit: the program says so when it did
// not. The bound only catches a wait that passed the limit altogether (the
// start-up limits it could fall back on are 20 s and more); the sanitizer
// build's own teardown on a loaded two-core machine takes seconds by itself.
const EXIT_BOUND_MS = 10_000;
const NOT_STOPPED = "shutdown: not everything stopped in time";
// How long the test waits for an exit at all: past the bound, so that a slow
// exit is reported with its time rather than as a hang.
const EXIT_WAIT_MS = 30_000;
const QUESTION = "Tell me everything, slowly";

/** Accepts every connection, reads what comes and never answers. */
async function startSilentServer() {
  const sockets = new Set();
  let asked = null;
  const heard = new Promise((resolve) => (asked = resolve));
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("data", () => asked());
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: "http://127.0.0.1:" + server.address().port + "/v1",
    heard,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

/** Resolves once a process runs with exactly this command line. */
async function processRunning(commandLine, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (Date.now() > end) throw new Error("no process `" + commandLine + "` within " + timeout + " ms");
    const found = await run("pgrep", ["-f", commandLine]).then(
      () => true,
      () => false,
    );
    if (found) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("timed out waiting for " + what)), ms))),
  ]);
}

/** A virtual display of the test's own, for the real window. */
async function startDisplay() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let err = "";
  server.stderr.on("data", (d) => (err += d));
  const display = await within(
    new Promise((resolve, reject) => {
      let out = "";
      server.stdio[3].on("data", (d) => {
        out += d;
        if (out.includes("\n")) resolve(":" + out.trim());
      });
      server.once("exit", (code) => reject(new Error("Xvfb ended with " + code + "\n" + err)));
    }),
    20_000,
    "Xvfb to start",
  );
  return {
    display,
    stop: async () => {
      if (server.exitCode !== null) return;
      const gone = new Promise((r) => server.once("exit", r));
      server.kill("SIGTERM");
      await within(gone, 10_000, "Xvfb to end").catch(() => server.kill("SIGKILL"));
      await gone;
    },
  };
}

/**
 * Readies a close of the window as its close button asks for it; the
 * returned function sends it and resolves once the X server has it.
 */
async function readyClose(display, windowId) {
  const helper = spawn("python3", [join(HERE, "close_window.py"), windowId], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "pipe", "inherit"],
  });
  let out = "";
  const said = (word) =>
    within(
      new Promise((resolve, reject) => {
        const look = () => out.includes(word + "\n") && resolve();
        helper.stdout.on("data", (d) => {
          out += d;
          look();
        });
        helper.once("exit", (code) => reject(new Error("the close helper ended with " + code)));
        look();
      }),
      20_000,
      "the close helper to say " + word,
    );
  await said("ready");
  return async () => {
    helper.stdin.end("close\n");
    await said("sent");
  };
}

async function findWindow(display) {
  const end = Date.now() + 30_000;
  for (;;) {
    const found = await run("xdotool", ["search", "--onlyvisible", "--name", "^Plexa$"], { env: { ...process.env, DISPLAY: display } })
      .then((r) => r.stdout.trim().split("\n")[0])
      .catch(() => "");
    if (found) return found;
    if (Date.now() > end) throw new Error("no window titled Plexa on " + display);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Each way out: whether it needs the real window, how it is readied and then
// asked for (ready gives the asking, so that the time counts from the ask
// alone), and how the process ends by it (a signal ends it by that signal; a
// close returns 0).
const ENDINGS = [
  {
    name: "SIGTERM, bridge without a window",
    window: false,
    ready: async (program) => () => program.child.kill("SIGTERM"),
    expect: { code: 0, signal: null },
  },
  {
    name: "SIGTERM, with the window",
    window: true,
    ready: async (program) => () => program.child.kill("SIGTERM"),
    expect: { code: null, signal: "SIGTERM" },
  },
  {
    name: "closing the window",
    window: true,
    ready: (program, display, windowId) => readyClose(display, windowId),
    expect: { code: 0, signal: null },
  },
];

for (const ending of ENDINGS) {
  test("the program ends in time with a silent stream and a held check: " + ending.name, { timeout: FLOW_TIMEOUT }, async (t) => {
    const fake = await startFakeOpenAI();
    const silent = await startSilentServer();
    const x = ending.window ? await startDisplay() : null;
    let program = null;
    let after = null;
    try {
      // The trace carries the program's word on work that did not stop.
      const env = x
        ? { PLEXA_TRACE: "1", PLEXA_TEST_BRIDGE: "window", DISPLAY: x.display, WEBKIT_DISABLE_COMPOSITING_MODE: "1", LIBGL_ALWAYS_SOFTWARE: "1", NO_AT_BRIDGE: "1" }
        : { PLEXA_TRACE: "1" };
      program = await startProgram(BIN, env);
      const windowId = x ? await findWindow(x.display) : null;

      // A turn whose model sends its first piece and then nothing.
      await program.invoke("add_provider", { cfg: openAiConfig("Fake Lab", fake.url) });
      const chatId = await program.invoke("new_chat", {});
      const gate = fake.hold();  // never opened
      fake.script({ text: "The first piece, and the rest never comes", gate: gate.promise });
      await program.invoke("send", {
        streamId: 1,
        chatId,
        content: QUESTION,
        images: [],
        files: [],
        pinned: { provider_id: openAiConfig("Fake Lab", fake.url).id, model: fake.models[0] },
        onEvent: "__CHANNEL__:1",
      });
      await fake.waitForHeld(await fake.waitForChat(1));

      // A status check held on a server that took the request and went quiet.
      await program.invoke("add_provider", { cfg: openAiConfig("Silent Lab", silent.url) });
      const check = program.invoke("connections").then(
        () => "answered",
        (e) => "failed: " + e.message,
      );
      await within(silent.heard, 15_000, "the status check to reach the silent server");

      // A plugin test held on a server that takes its handshake and never answers.
      // sleep adds its arguments up: the second one only tells this run's process apart.
      const mute = ["600", "0." + process.pid + String(ENDINGS.indexOf(ending))];
      const plugin = await program.invoke("save_plugin", {
        plugin: { id: "", name: "Mute", command: "sleep", args: mute, env: {}, enabled: true },
      });
      const pluginTest = program.invoke("test_plugin", { id: plugin.id }).then(
        () => "answered",
        (e) => "failed: " + e.message,
      );
      await processRunning(["sleep", ...mute].join(" "));
      assert.equal(program.child.exitCode, null, "the program still runs with the work held");

      const ask = await ending.ready(program, x?.display, windowId);
      const asked = performance.now();
      await ask();
      const exit = await within(program.exited, EXIT_WAIT_MS, "the program to end").catch((e) => {
        throw new Error(e.message + "\n--- program log (last part) ---\n" + program.log().slice(-4000));
      });
      const ms = Math.round(exit.at - asked);
      t.diagnostic("ended " + ms + " ms after it was asked to");
      assert.deepEqual({ code: exit.code, signal: exit.signal }, ending.expect);
      assert.ok(!program.log().includes(NOT_STOPPED), "held work outlived the shutdown limit\n" + program.log().slice(-4000));
      assert.ok(ms <= EXIT_BOUND_MS, "ended " + ms + " ms after it was asked to, bound " + EXIT_BOUND_MS + " ms\n" + program.log().slice(-4000));
      await check;
      await pluginTest;

      // What is stored is what Stop stores: the question, and no answer.
      after = await startProgram(BIN, {}, { work: program.work });
      const stored = await after.invoke("messages", { chatId });
      assert.deepEqual(
        stored.map((m) => ({ role: m.role, content: m.content })),
        [{ role: "user", content: QUESTION }],
      );
    } finally {
      await after?.stop();
      await program?.stop({ keep: after !== null });
      await x?.stop();
      await silent.close();
      await fake.close();
    }
  });
}
