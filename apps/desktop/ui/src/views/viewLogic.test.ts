import { describe, expect, it } from "vitest";
import { Plug } from "lucide-react";
import { blankAgent, model } from "../api/fake";
import type { ConnectionEntry } from "../api/types";
import { modelOnFor } from "../state/appModel";
import { modelLine, workspacePath } from "./AgentDetails";
import { composeSend } from "./Composer";
import { statusText } from "./ConnectionsView";
import { followsAfterScroll, loadTurns, loadsAgain, messageFromStored, needsSeparator } from "./ConversationPane";
import { toolChip } from "./toolGroups";

describe("composer sending", () => {
  const doc = [{ name: "a.pdf", data: "" }];
  const cases: { name: string; busy: boolean; draft: string; files: typeof doc; want: string | null }[] = [
    { name: "text", busy: false, draft: "  hi  ", files: [], want: "hi" },
    { name: "nothing", busy: false, draft: "   ", files: [], want: null },
    { name: "only a document", busy: false, draft: "", files: doc, want: "See the attached file." },
    { name: "spaces and a document", busy: false, draft: "  ", files: doc, want: "See the attached file." },
    { name: "busy", busy: true, draft: "hi", files: doc, want: null },
  ];
  for (const c of cases) it(c.name, () => expect(composeSend(c.busy, c.draft, c.files)).toBe(c.want));
});

describe("conversation pane", () => {
  describe("following the bottom after a scroll", () => {
    type Case = { name: string; following: boolean; ours: boolean; up: number; shrank: number; fromBottom: number; byReader?: boolean; want: boolean };
    const cases: Case[] = [
      { name: "the reader scrolls up 200 px", following: true, ours: false, up: 200, shrank: 0, fromBottom: 200, byReader: true, want: false },
      { name: "the reader scrolls up 300 px", following: true, ours: false, up: 300, shrank: 0, fromBottom: 300, byReader: true, want: false },
      { name: "the view shrank under a reader at the end", following: true, ours: false, up: 40, shrank: 0, fromBottom: 0, want: true },
      { name: "the engine pulled the view up as the range shrank, and more came before it said so", following: true, ours: false, up: 1288, shrank: 1288, fromBottom: 266, want: true },
      { name: "the reader scrolls up further than the range shrank", following: true, ours: false, up: 400, shrank: 40, fromBottom: 360, byReader: true, want: false },
      // What a sent message's rows did when measured smaller than guessed:
      // the engine pulled the view to the end of a layout no observer saw,
      // and the reply's first piece was drawn before the next frame.
      { name: "the engine pulled the view further up than the shrinking seen, with no hand on the list", following: true, ours: false, up: 40, shrank: 30, fromBottom: 10, want: true },
      { name: "the same move while the reader scrolls", following: true, ours: false, up: 40, shrank: 30, fromBottom: 10, byReader: true, want: false },
      { name: "a jump further up than the view with no hand on the list", following: true, ours: false, up: 33_000, shrank: 0, fromBottom: 33_000, want: false },
      { name: "the range shrinking does not bring back a reader who left", following: false, ours: false, up: 40, shrank: 40, fromBottom: 300, want: false },
      { name: "the reader scrolls down to 200 px above the end", following: false, ours: false, up: -100, shrank: 0, fromBottom: 200, want: true },
      { name: "the reader scrolls down to 300 px above the end", following: false, ours: false, up: -100, shrank: 0, fromBottom: 300, want: false },
      { name: "a correction of the virtualizer upwards far from the end", following: true, ours: true, up: 500, shrank: 0, fromBottom: 100_000, want: true },
      { name: "the list's own move while the reader is up", following: false, ours: true, up: -100, shrank: 0, fromBottom: 0, want: false },
    ];
    for (const c of cases) it(c.name, () => expect(followsAfterScroll(c.following, { ...c, byReader: c.byReader ?? false, view: 669 })).toBe(c.want));
  });

  describe("loading the open chat again when the chat list shows it changed", () => {
    const cases: { name: string; before: { chat: string | null; at: number | undefined }; at: number | undefined; want: boolean }[] = [
      { name: "a chat just opened from the list", before: { chat: "a", at: 5 }, at: 5, want: false },
      { name: "another chat was open before", before: { chat: "b", at: 5 }, at: 9, want: false },
      { name: "the list shows it newer", before: { chat: "a", at: 5 }, at: 9, want: true },
      // A routine's run: its chat opened before the list had it, and the
      // first list that has it may already hold the run's reply.
      { name: "the list shows it for the first time", before: { chat: "a", at: undefined }, at: 9, want: true },
      { name: "the list no longer has it", before: { chat: "a", at: 5 }, at: undefined, want: false },
    ];
    for (const c of cases) it(c.name, () => expect(loadsAgain(c.before, "a", c.at)).toBe(c.want));

    it("keeps the newer load's messages when the older load answers last", async () => {
      const turn = loadTurns();
      let shown = "";
      const load = (answer: Promise<string>) => {
        const newest = turn();
        return answer.then((v) => {
          if (newest()) shown = v;
        });
      };
      let answerOpening!: (v: string) => void;
      const opening = load(new Promise((r) => (answerOpening = r)));
      await load(Promise.resolve("question and reply"));
      answerOpening("question alone");
      await opening;
      expect(shown).toBe("question and reply");
    });
  });

  it("separates the first timed message and gaps over 30 minutes", () => {
    const at = (createdAt?: number) => ({ key: "k", role: "user", content: "", images: [], createdAt });
    expect(needsSeparator(undefined, at(0))).toBe(true);
    expect(needsSeparator(at(0), at(1_800_000))).toBe(false);
    expect(needsSeparator(at(0), at(1_800_001 + 59_999))).toBe(true);
    expect(needsSeparator(at(), at(5))).toBe(true);
    expect(needsSeparator(at(0), at())).toBe(false);
  });

  it("turns stored messages into view messages without their model", () => {
    const v = messageFromStored({ id: 42, role: "assistant", content: "x", images: [], model: "m", route: null, steps: [], created_at: 9 });
    expect(v).toEqual({ key: "s42", role: "assistant", content: "x", images: [], route: undefined, steps: undefined, createdAt: 9 });
  });
});

describe("details panel", () => {
  it("words the model pill", () => {
    const a = blankAgent({});
    expect(modelLine(a, 0, true)).toBe("Auto-routing");
    expect(modelLine(a, 0, false)).toBe("Auto-routes across 0 models");
    expect(modelLine(a, 3, true)).toBe("Auto-routes across 3 models");
    expect(modelLine(blankAgent({ model: { provider_id: "p", model: "qwen" } }), 3, false)).toBe("Always uses qwen");
  });
  it("finds the workspace path", () => {
    expect(workspacePath(blankAgent({ name: "Big Brain!" }), "/r")).toBe("/r/big-brain");
    expect(workspacePath(blankAgent({ name: "x" }), undefined)).toBe("");
    expect(workspacePath(blankAgent({ name: "x", workspace: "/w" }), undefined)).toBe("/w");
  });
  it("labels tool chips", () => {
    expect(toolChip("office").text).toBe("Office documents");
    expect(toolChip("plugin:crm")).toEqual({ text: "crm", icon: Plug });
  });
});

describe("connection status line", () => {
  const entry = (online: boolean, latency: number | null, error: string | null = null): ConnectionEntry => ({
    config: { kind: "ollama", id: "o", label: "O", base_url: "http://h" },
    kind: "ollama",
    label: "O",
    enabled: true,
    has_secret: false,
    models: [model("o", "a", "A"), model("o", "b", "B")],
    note: null,
    status: { online, latency_ms: latency, error },
  });
  const on = modelOnFor({ disabled_providers: [], disabled_models: ["o/b"] } as never);
  it("words each state", () => {
    expect(statusText(entry(true, 42), true, on)).toBe("1/2 models on · 42 ms");
    expect(statusText(entry(true, null), true, on)).toBe("1/2 models on");
    expect(statusText(entry(false, null, "HTTP 502 Bad Gateway"), true, on)).toBe("HTTP 502 Bad Gateway");
    expect(statusText(entry(false, null), true, on)).toBe("offline");
    expect(statusText(entry(true, 1), false, on)).toBe("Off: Auto won't route here");
    expect(statusText({ ...entry(true, 1), models: [] }, true, on)).toBe("0/0 models on · 1 ms");

    // Still being asked: its own state, not the whole page's.
    expect(statusText({ ...entry(true, 1), status: null, pending: true }, true, on)).toBe("checking…");
    expect(statusText({ ...entry(true, 1), pending: true }, true, on)).toBe("listing models…");
    expect(statusText({ ...entry(false, null, "refused"), pending: true }, true, on)).toBe("refused");
  });
});
