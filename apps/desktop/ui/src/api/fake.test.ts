import { describe, expect, it } from "vitest";
import { ChatStreamStore, newAssistantMessage } from "../state/chatStreams";
import { FakeHost } from "./fake";

const until = async (check: () => boolean) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 1));
  expect(check()).toBe(true);
};

// The fake host plays whole turns; these runs keep it honest for the dev mode.
describe("fake host turns through the stream store", () => {
  for (const decision of ["allow", "deny"] as const) {
    it("an approval, answered " + decision, async () => {
      const host = new FakeHost({ tick: 0, seed: false });
      const api = host.client();
      const store = new ChatStreamStore();
      const chat = await api.newChat(null);
      store.startChatStream(chat, [newAssistantMessage()], (sink) => api.send(chat, { content: "use a tool", images: [], files: [], pinned: null }, sink));
      await until(() => store.chatsAwaitingApproval().has(chat));
      const step = store.get(chat)!.messages[0].steps!.find((s) => s.kind === "tool")!;
      if (step.kind !== "tool") throw new Error("no tool step");
      store.markToolRunning(chat, step.call.id);
      await api.approve(step.call.id, decision);
      await until(() => !store.get(chat)!.busy);
      const reply = store.get(chat)!.messages[0];
      expect(reply.steps!.find((s) => s.kind === "tool")).toMatchObject({ status: "done", denied: decision === "deny" });
      expect(host.chats[0].preview_role).toBe("assistant");
      await expect(api.approve(step.call.id, decision)).rejects.toThrow("this approval is no longer pending");
    });
  }
});
