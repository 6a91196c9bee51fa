import { describe, expect, it } from "vitest";
import { blankAgent } from "../api/fake";
import type { ChatSummary, ConnectionEntry } from "../api/types";
import { agentEntries, modelCountLabel, previewLine } from "./sidebar";

const chat = (id: string, agent_id: string, updated_at: number, preview: string | null = null, preview_role: ChatSummary["preview_role"] = null): ChatSummary => ({
  id,
  title: id,
  updated_at,
  agent_id,
  preview,
  preview_role,
  approval_mode: null,
});

const agents = [
  blankAgent({ id: "default", name: "Assistant", created_at: 0 }),
  blankAgent({ id: "a", name: "Atlas", role: "Reviewer", created_at: 10 }),
  blankAgent({ id: "b", name: "Bea", created_at: 20 }),
  blankAgent({ id: "c", name: "Cy", created_at: 30 }),
];
const chats = [chat("c1", "a", 500, "latest words"), chat("c2", "a", 100, "old secret words"), chat("c3", "b", 40, "hi", "user")];

describe("agent list", () => {
  it("sorts by the last chat, or by creation without one", () => {
    expect(agentEntries(agents, chats, "").map((e) => e.agent.id)).toEqual(["a", "b", "c", "default"]);
  });
  it("searches name, role and the last chat's preview only", () => {
    const ids = (q: string) => agentEntries(agents, chats, q).map((e) => e.agent.id);
    expect(ids("REVIEW")).toEqual(["a"]);
    expect(ids("latest")).toEqual(["a"]);
    expect(ids("secret")).toEqual([]);
    expect(ids("   ")).toHaveLength(4);
  });
  it("picks the first of equally recent chats", () => {
    const tie = [chat("x1", "a", 5), chat("x2", "a", 5)];
    expect(agentEntries(agents, tie, "").find((e) => e.agent.id === "a")?.lastChat?.id).toBe("x1");
  });
  it("words the second line", () => {
    expect(previewLine(agents[2], chats[2])).toBe("You: hi");
    expect(previewLine(agents[1], chats[0])).toBe("latest words");
    expect(previewLine(blankAgent({ description: "d", role: "r" }))).toBe("d");
    expect(previewLine(blankAgent({ role: "r" }))).toBe("r");
    expect(previewLine(blankAgent({}))).toBe("Say hello");
  });
  it("counts models or says it is scanning", () => {
    const c = (id: string, online: boolean, n: number) => ({ config: { id }, status: { online }, models: new Array(n).fill({}) }) as unknown as ConnectionEntry;
    const on = (id: string) => id !== "off";
    expect(modelCountLabel([], true, on)).toBe("scanning…");
    expect(modelCountLabel([c("x", true, 2)], true, on)).toBe("2 models");
    expect(modelCountLabel([c("x", true, 1), c("off", true, 5), c("y", false, 3)], false, on)).toBe("1 models");
  });
});
