import { describe, expect, it } from "vitest";
import { avatarFromGlyphInput, defaultWorkspace, glyphField, glyphPlaceholder, newAgent, withTool } from "./agents";

describe("agent editor helpers", () => {
  it("starts a new agent from scratch", () => {
    expect(newAgent()).toMatchObject({ id: "", color: "#305AFF", model: null, tools: ["files", "web", "office"], created_at: 0 });
  });
  it("moves a switched-on tool to the end and keeps unknown keys", () => {
    const tools = ["files", "plugin:gone", "web"];
    expect(withTool(withTool(tools, "files", false), "files", true)).toEqual(["plugin:gone", "web", "files"]);
    expect(withTool(tools, "terminal", false)).toEqual(tools);
  });
  it("reads and writes the glyph", () => {
    expect(glyphField("glyph:Q")).toBe("Q");
    expect(glyphField("")).toBe("");
    expect(avatarFromGlyphInput("q")).toBe("glyph:Q");
    expect(avatarFromGlyphInput("  ")).toBe("");
    expect(glyphPlaceholder("zed")).toBe("Z");
    expect(glyphPlaceholder("...")).toBe("?");
  });
  it("places default workspaces under the root", () => {
    expect(defaultWorkspace("Code Reviewer!", "/home/u/Agents")).toBe("/home/u/Agents/code-reviewer");
    expect(defaultWorkspace("", undefined)).toBe("~/Agents/agent");
    expect(defaultWorkspace("!!!", "/r")).toBe("/r/");
  });
});
