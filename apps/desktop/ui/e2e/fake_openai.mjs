// A loopback model server that speaks the OpenAI-compatible chat API the way
// hosted servers do: GET /v1/models and POST /v1/chat/completions streamed as
// server-sent events ("data: {chunk}\n\n" … "data: [DONE]\n\n"), with the
// usage chunk that `stream_options.include_usage` asks for. Each chat request
// takes the next scripted reply; every request is recorded so that a test can
// check what the program sent.
import { createServer } from "node:http";

/**
 * A scripted reply, or a function of the request body that gives one:
 * - text: the reply text, streamed in word-sized pieces (or `pieces`, as given);
 * - toolCalls: [{name, args, id?}]: calls streamed after the text, the
 *   arguments split over several chunks as servers do;
 * - delayMs: pause before each piece;
 * - gate: a promise awaited after the first piece (to hold a stream open);
 * - status/body: answer with that HTTP status and JSON body instead.
 */

const CREATED = 1_760_000_000;

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export function splitWords(text) {
  return text.match(/\S+\s*|\s+/g) ?? [];
}

function chunk(id, model, delta, finish = null) {
  return {
    id,
    object: "chat.completion.chunk",
    created: CREATED,
    model,
    system_fingerprint: "fp_fake",
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
    usage: null,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startFakeOpenAI({ models = ["mock-alpha-8b", "mock-beta-32b"], apiKey = null } = {}) {
  const requests = [];
  const queue = [];
  const waiters = [];
  let serial = 0;

  const notify = () => {
    for (const w of [...waiters]) {
      if (w.test()) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  };

  const server = createServer(async (req, res) => {
    let raw = "";
    for await (const piece of req) raw += piece;
    const record = { method: req.method, path: req.url, headers: req.headers, raw, body: null, closed: false, finished: false, aborted: false, held: false };
    try {
      record.body = raw ? JSON.parse(raw) : null;
    } catch {
      record.body = null;
    }
    requests.push(record);
    res.on("close", () => {
      record.closed = true;
      record.aborted = !record.finished;
      notify();
    });
    notify();

    if (apiKey !== null && req.headers.authorization !== "Bearer " + apiKey) {
      res.writeHead(401, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } }));
      return;
    }
    if (req.method === "GET" && req.url === "/v1/models") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: models.map((m) => ({ id: m, object: "model", created: CREATED, owned_by: "fake" })) }));
      return;
    }
    if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "Unknown request URL: " + req.method + " " + req.url, type: "invalid_request_error" } }));
      return;
    }

    let reply = queue.shift() ?? { text: "(no scripted reply)" };
    if (typeof reply === "function") reply = reply(record.body);
    record.reply = reply;
    if (reply.status) {
      res.writeHead(reply.status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(reply.body ?? { error: { message: "scripted failure" } }));
      return;
    }
    await stream(res, record, reply);
  });

  async function stream(res, record, reply) {
    const id = "chatcmpl-fake" + ++serial;
    const model = record.body?.model ?? "unknown";
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
    const send = (value) => {
      if (record.closed) return false;
      res.write("data: " + (typeof value === "string" ? value : JSON.stringify(value)) + "\n\n");
      return true;
    };
    const pause = async () => {
      if (reply.delayMs) await sleep(reply.delayMs);
      return !record.closed;
    };

    send(chunk(id, model, { role: "assistant", content: "", refusal: null }));
    const pieces = reply.pieces ?? splitWords(reply.text ?? "");
    let first = true;
    for (const p of pieces) {
      if (!(await pause())) return;
      send(chunk(id, model, { content: p }));
      if (first && reply.gate) {
        record.held = true;
        notify();
        await Promise.race([reply.gate, new Promise((r) => res.on("close", r))]);
        if (record.closed) return;
      }
      first = false;
    }
    const calls = reply.toolCalls ?? [];
    for (const [index, call] of calls.entries()) {
      if (!(await pause())) return;
      const args = typeof call.args === "string" ? call.args : JSON.stringify(call.args ?? {});
      const callId = call.id ?? "call_fake_" + serial + "_" + index;
      send(chunk(id, model, { tool_calls: [{ index, id: callId, type: "function", function: { name: call.name, arguments: "" } }] }));
      const cut = Math.ceil(args.length / 2);
      for (const part of [args.slice(0, cut), args.slice(cut)]) {
        if (part) send(chunk(id, model, { tool_calls: [{ index, function: { arguments: part } }] }));
      }
    }
    if (!(await pause())) return;
    send(chunk(id, model, {}, calls.length ? "tool_calls" : "stop"));
    const completion = pieces.length + calls.length;
    send({
      id,
      object: "chat.completion.chunk",
      created: CREATED,
      model,
      system_fingerprint: "fp_fake",
      choices: [],
      usage: { prompt_tokens: 12, completion_tokens: completion, total_tokens: 12 + completion },
    });
    send("[DONE]");
    record.finished = true;
    res.end();
    notify();
  }

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  const chats = () => requests.filter((r) => r.method === "POST" && r.path === "/v1/chat/completions");
  const until = (test, what, timeout = 15_000) => {
    if (test()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { test, resolve };
      waiters.push(w);
      setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) {
          waiters.splice(i, 1);
          reject(new Error("fake model server: timed out waiting for " + what));
        }
      }, timeout);
    });
  };

  return {
    url: "http://127.0.0.1:" + port + "/v1",
    models,
    requests,
    chats,
    /** Queues replies for the next chat requests, in order. */
    script: (...replies) => queue.push(...replies),
    pending: () => queue.length,
    hold: deferred,
    /** Resolves once n chat requests have arrived; answers the nth. */
    waitForChat: async (n, timeout) => {
      await until(() => chats().length >= n, n + " chat request(s)", timeout);
      return chats()[n - 1];
    },
    /** Resolves once the reply's first piece is out and its gate holds the rest. */
    waitForHeld: (record, timeout) => until(() => record.held, "the reply to be held after its first piece", timeout),
    waitForClose: (record, timeout) => until(() => record.closed, "the program to drop a stream", timeout),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
