import { describe, expect, it } from "vitest";
import type { ChatSummary } from "../api/types";
import { addressForView, latestChatOf, viewFromHash } from "./views";

describe("views and hashes", () => {
  it("reads the view from the hash", () => {
    expect(["", "#", "#tools", "#plugins", "#connections", "#routing", "#agent", "#x"].map(viewFromHash)).toEqual([
      "agent", "agent", "plugins", "plugins", "connections", "routing", "agent", "agent",
    ]);
  });
  it("writes addresses without a hash for the agent view", () => {
    expect(addressForView("/index.html?x=1", "agent")).toBe("/index.html?x=1");
    expect(addressForView("/", "routing")).toBe("/#routing");
  });
  it("selects the latest conversation of an agent", () => {
    const c = (id: string, agent_id: string, updated_at: number) => ({ id, agent_id, updated_at }) as ChatSummary;
    const chats = [c("a", "x", 5), c("b", "y", 9), c("c", "x", 5), c("d", "x", 7)];
    expect(latestChatOf(chats, "x")).toBe("d");
    expect(latestChatOf(chats.slice(0, 3), "x")).toBe("a");
    expect(latestChatOf(chats, "z")).toBeNull();
  });
});
