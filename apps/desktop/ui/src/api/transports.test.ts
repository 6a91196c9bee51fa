import { describe, expect, it } from "vitest";
import { buildDesktopApi, type DesktopCore } from "./desktop";
import { buildBrowserApi } from "./browser";
import type { StreamEvent } from "./types";

function recordingCore(reject: Record<string, string> = {}) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const channels: ((m: unknown) => void)[] = [];
  const closed: string[] = [];
  const core: DesktopCore = {
    invoke(command, args) {
      calls.push({ command, args });
      if (reject[command]) return Promise.reject(new Error(reject[command]));
      if (command === "workspace_file") return Promise.resolve({ data: "AAEC/w==", name: "x.bin" });
      return Promise.resolve(null);
    },
    openChannel(onMessage) {
      channels.push(onMessage);
      return "__CHANNEL__:" + channels.length;
    },
    closeChannel(channel) {
      closed.push(channel);
    },
  };
  return { core, calls, channels, closed };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("desktop transport", () => {
  it("numbers streams from 1, shared by send and rerun, and stops by id", async () => {
    const { core, calls, channels } = recordingCore();
    const api = buildDesktopApi(core);
    const got: StreamEvent[] = [];
    const stop1 = api.send("c1", { content: "hi", images: [], files: [], pinned: null }, (e) => got.push(e));
    api.rerun("c1", { provider_id: "p", model: "m" }, () => {});
    api.send("c2", { content: "x", images: [], files: [], pinned: null }, () => {});
    stop1();
    await flush();
    const ids = calls.filter((c) => c.command !== "cancel_stream").map((c) => [c.command, c.args?.streamId, c.args?.onEvent]);
    expect(ids).toEqual([
      ["send", 1, "__CHANNEL__:1"],
      ["rerun", 2, "__CHANNEL__:2"],
      ["send", 3, "__CHANNEL__:3"],
    ]);
    expect(calls[0].args).toMatchObject({ chatId: "c1", content: "hi", images: [], files: [], pinned: null });
    expect(calls.find((c) => c.command === "cancel_stream")?.args).toEqual({ streamId: 1 });
    channels[0]({ type: "delta", text: "a" });
    channels[0](JSON.stringify({ type: "delta", text: "b" }));
    expect(got).toEqual([
      { type: "delta", text: "a" },
      { type: "delta", text: "b" },
    ]);
    // A new client (a reload) starts again at 1.
    const again = recordingCore();
    buildDesktopApi(again.core).rerun("c", null, () => {});
    expect(again.calls[0].args?.streamId).toBe(1);
  });

  it("lets go of a channel once its stream ended or was stopped, once", async () => {
    const { core, channels, closed } = recordingCore();
    const api = buildDesktopApi(core);
    api.send("c", { content: "", images: [], files: [], pinned: null }, () => {});
    const stop = api.rerun("c", null, () => {});
    channels[0]({ type: "delta", text: "a" });
    expect(closed).toEqual([]);
    channels[0]({ type: "done", input_tokens: null, output_tokens: null });
    stop();
    stop();
    expect(closed).toEqual(["__CHANNEL__:1", "__CHANNEL__:2"]);
  });

  it("turns a refused stream into exactly one error event", async () => {
    const { core } = recordingCore({ send: "invalid channel value `x`" });
    const got: StreamEvent[] = [];
    buildDesktopApi(core).send("c", { content: "", images: [], files: [], pinned: null }, (e) => got.push(e));
    await flush();
    expect(got).toEqual([{ type: "error", message: "invalid channel value `x`" }]);
  });

  it("sends the argument keys of each command", async () => {
    const { core, calls } = recordingCore();
    const api = buildDesktopApi(core);
    const cases: [() => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
      [() => api.routines(), "routines", { agentId: null }],
      [() => api.routines("a1"), "routines", { agentId: "a1" }],
      [() => api.setChatApproval("c1", null), "set_chat_approval", { chatId: "c1", mode: null }],
      [() => api.newChat(null), "new_chat", { agentId: null }],
      [() => api.meta(), "meta", undefined],
      [() => api.settings(), "get_settings", undefined],
      [() => api.approve("k", "always"), "approve", { callId: "k", decision: "always" }],
      [() => api.tenvoOpenConsole("/billing", "https://console"), "tenvo_open_console", { path: "/billing" }],
      [() => api.openLink("https://x.org/a?b=1"), "open_link", { url: "https://x.org/a?b=1" }],
      [() => api.openFile!("a1", "x.md"), "open_workspace_file", { agentId: "a1", path: "x.md" }],
    ];
    for (const [run, command, args] of cases) {
      calls.length = 0;
      await run();
      expect(calls, command).toEqual([{ command, args }]);
    }
  });

  it("decodes workspace files to exactly their bytes", async () => {
    const blob = await buildDesktopApi(recordingCore().core).workspaceFile("a", "x.bin");
    expect(Array.from(new Uint8Array(await blob.arrayBuffer()))).toEqual([0, 1, 2, 255]);
    expect(blob.type).toBe("");
  });
});

// A fetch double that streams the given pieces, or fails after them.
function streamingFetch(pieces: string[], opts: { status?: number; failAfter?: boolean; hang?: boolean } = {}) {
  const requests: { url: string; init?: RequestInit }[] = [];
  const fetchFn = async (url: string, init?: RequestInit) => {
    requests.push({ url, init });
    const enc = new TextEncoder();
    let i = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(ctrl) {
        if (i < pieces.length) ctrl.enqueue(enc.encode(pieces[i++]));
        else if (opts.failAfter) ctrl.error(new TypeError("network connection lost"));
        else if (opts.hang) return new Promise<void>((resolve) => init?.signal?.addEventListener("abort", () => { ctrl.error(new DOMException("aborted", "AbortError")); resolve(); }));
        else ctrl.close();
      },
    });
    return new Response(body, { status: opts.status ?? 200 });
  };
  return { fetchFn, requests };
}

function jsonFetch(status: number, text: string) {
  const requests: { url: string; init?: RequestInit }[] = [];
  const fetchFn = async (url: string, init?: RequestInit) => {
    requests.push({ url, init });
    return new Response(text, { status });
  };
  return { fetchFn, requests };
}

const noOpen = () => null;
const wait = (ms = 10) => new Promise((r) => setTimeout(r, ms));

describe("browser transport: event stream framing", () => {
  const lf = ['data: {"type":"delta","text":"a"}\n', "\n: comment\nevent: x\n", 'data:{"type":"done","input_tokens":null,"output_tokens":3}\n'];
  const cases: { name: string; pieces: string[]; want: StreamEvent[] }[] = [
    { name: "LF lines", pieces: lf, want: [{ type: "delta", text: "a" }, { type: "done", input_tokens: null, output_tokens: 3 }] },
    { name: "CR LF lines", pieces: lf.map((p) => p.replace(/\n/g, "\r\n")), want: [{ type: "delta", text: "a" }, { type: "done", input_tokens: null, output_tokens: 3 }] },
    { name: "a line split across chunks", pieces: ['data: {"type":"del', 'ta","text":"é"}', "\n"], want: [{ type: "delta", text: "é" }] },
    { name: "a final piece without LF is dropped", pieces: ['data: {"type":"delta","text":"a"}\n', 'data: {"type":"delta","text":"b"}'], want: [{ type: "delta", text: "a" }] },
    { name: "a bad line is one error", pieces: ["data: {nope\n", 'data: {"type":"delta","text":"a"}\n'], want: [{ type: "error", message: expect.any(String) as unknown as string }] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { fetchFn, requests } = streamingFetch(c.pieces);
      const got: StreamEvent[] = [];
      buildBrowserApi({ fetch: fetchFn, open: noOpen }).send("c1", { content: "hi", images: [], files: [], pinned: null }, (e) => got.push(e));
      await wait();
      expect(got).toEqual(c.want);
      expect(requests[0].url).toBe("/api/chats/c1/send");
      expect(requests[0].init?.method).toBe("POST");
      expect(new Headers(requests[0].init?.headers).get("content-type")).toBe("application/json");
      expect(JSON.parse(String(requests[0].init?.body))).toEqual({ content: "hi", images: [], files: [], pinned: null });
    });
  }

  it("a network failure mid-stream gives exactly one error event", async () => {
    const { fetchFn } = streamingFetch(['data: {"type":"delta","text":"a"}\n'], { failAfter: true });
    const got: StreamEvent[] = [];
    buildBrowserApi({ fetch: fetchFn, open: noOpen }).rerun("c1", null, (e) => got.push(e));
    await wait();
    expect(got).toEqual([{ type: "delta", text: "a" }, { type: "error", message: "network connection lost" }]);
  });

  it("a failed status is one HTTP error event", async () => {
    const { fetchFn } = streamingFetch([], { status: 502 });
    const got: StreamEvent[] = [];
    buildBrowserApi({ fetch: fetchFn, open: noOpen }).rerun("c1", null, (e) => got.push(e));
    await wait();
    expect(got).toEqual([{ type: "error", message: "HTTP 502" }]);
  });

  it("stopping gives no error and aborts the request", async () => {
    const { fetchFn, requests } = streamingFetch(['data: {"type":"delta","text":"a"}\n'], { hang: true });
    const got: StreamEvent[] = [];
    const stop = buildBrowserApi({ fetch: fetchFn, open: noOpen }).rerun("c9", { provider_id: "p", model: "m" }, (e) => got.push(e));
    await wait();
    stop();
    await wait();
    expect(got).toEqual([{ type: "delta", text: "a" }]);
    expect(requests[0].init?.signal?.aborted).toBe(true);
    expect(JSON.parse(String(requests[0].init?.body))).toEqual({ model: { provider_id: "p", model: "m" } });
  });
});

describe("browser transport: JSON routes", () => {
  it("maps methods to routes and bodies", async () => {
    const cases: { run: (api: ReturnType<typeof buildBrowserApi>) => Promise<unknown>; method: string; url: string; body?: unknown }[] = [
      { run: (a) => a.routines(), method: "GET", url: "/api/routines" },
      { run: (a) => a.routines("a b"), method: "GET", url: "/api/routines?agent=a%20b" },
      { run: (a) => a.removeProvider("x/y"), method: "DELETE", url: "/api/providers/x%2Fy" },
      { run: (a) => a.setChatApproval("c1", null), method: "PUT", url: "/api/chats/c1/approval", body: { mode: null } },
      { run: (a) => a.approve("k/1", "deny"), method: "POST", url: "/api/approvals/k%2F1", body: { decision: "deny" } },
      { run: (a) => a.rescan(), method: "POST", url: "/api/rescan" },
      { run: (a) => a.tenvoSelectWorkspace("w"), method: "PUT", url: "/api/tenvo/workspace", body: { workspace_id: "w" } },
      { run: (a) => a.testPlugin("p 1"), method: "POST", url: "/api/plugins/p%201/test" },
    ];
    for (const c of cases) {
      const { fetchFn, requests } = jsonFetch(200, "");
      await c.run(buildBrowserApi({ fetch: fetchFn, open: noOpen }));
      const init = requests[0].init!;
      expect([init.method, requests[0].url], c.url).toEqual([c.method, c.url]);
      if (c.body === undefined) {
        expect(init.body).toBeUndefined();
        expect(init.headers).toBeUndefined();
      } else expect(JSON.parse(String(init.body))).toEqual(c.body);
    }
  });

  it("reads answers and failures", async () => {
    const ok = jsonFetch(200, '{"id":"c42"}');
    expect(await buildBrowserApi({ fetch: ok.fetchFn, open: noOpen }).newChat("a1")).toBe("c42");
    expect(JSON.parse(String(ok.requests[0].init?.body))).toEqual({ agent_id: "a1" });
    const withError = jsonFetch(400, '{"error":"unknown agent zz"}');
    await expect(buildBrowserApi({ fetch: withError.fetchFn, open: noOpen }).newChat("zz")).rejects.toThrow("unknown agent zz");
    const bare = jsonFetch(500, "");
    await expect(buildBrowserApi({ fetch: bare.fetchFn, open: noOpen }).chats()).rejects.toThrow("HTTP 500");
    const notFound = jsonFetch(404, "<html>");
    await expect(buildBrowserApi({ fetch: notFound.fetchFn, open: noOpen }).workspaceFile("a", "f")).rejects.toThrow("HTTP 404");
  });

  it("has no openFile and opens sign-in without access to the page", async () => {
    const opened: string[][] = [];
    const { fetchFn } = jsonFetch(200, '{"url":"https://sign.in/x"}');
    const api = buildBrowserApi({ fetch: fetchFn, open: (...a) => opened.push(a) });
    expect(api.openFile).toBeUndefined();
    expect(await api.tenvoLogin()).toBe("https://sign.in/x");
    expect(opened).toEqual([["https://sign.in/x", "_blank", "noopener"]]);
  });
});
