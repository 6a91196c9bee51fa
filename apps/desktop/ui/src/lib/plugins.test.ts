import { describe, expect, it } from "vitest";
import { commandLine, emptyPlugin, envFromRows, formatArgs, parseArgs, pluginTemplates, shortToolName, toolCount } from "./plugins";

describe("argument line", () => {
  const cases: { line: string; want: string[] }[] = [
    { line: `plain "with space" 'single q' back\\slash`, want: ["plain", "with space", "single q", "back\\slash"] },
    { line: `"a b"c`, want: ["a b", "c"] },
    { line: `x "never closes`, want: ["x", '"never', "closes"] },
    { line: `'open ended`, want: ["'open", "ended"] },
    { line: `"esc \\" quote\\\\"`, want: ['esc " quote\\'] },
    { line: `  -y   @scope/mcp-server  `, want: ["-y", "@scope/mcp-server"] },
    { line: `a"b c"`, want: ['a"b', 'c"'] },
    { line: `""`, want: [""] },
    { line: ``, want: [] },
  ];
  for (const c of cases) it(c.line || "(empty)", () => expect(parseArgs(c.line)).toEqual(c.want));

  it("round-trips what the editor shows", () => {
    const args = ["run", "with space", 'say "hi" now'];
    expect(parseArgs(formatArgs(args))).toEqual(args);
    expect(formatArgs(['"quoted"'])).toBe('"quoted"');
    expect(parseArgs(formatArgs(['"quoted"']))).toEqual(["quoted"]);
  });
});

describe("plugin records", () => {
  it("builds the environment from rows", () => {
    expect(envFromRows([{ name: " A ", value: " v " }, { name: "  ", value: "x" }, { name: "B", value: "1" }, { name: "B", value: "2" }])).toEqual({ A: " v ", B: "2" });
  });
  it("shows command lines and tool lists", () => {
    expect(commandLine({ ...emptyPlugin, command: "npx", args: ["-y", "pkg"] })).toBe("npx -y pkg");
    expect(shortToolName("my_files__read__file")).toBe("file");
    expect(shortToolName("plain")).toBe("plain");
    expect([0, 1, 2].map(toolCount)).toEqual(["0 tools: ", "1 tool: ", "2 tools: "]);
  });
  it("offers three templates", () => {
    expect(pluginTemplates.map((t) => t.label)).toEqual(["GitHub", "Memory", "Git"]);
    expect(pluginTemplates[0].config.env).toEqual({ GITHUB_PERSONAL_ACCESS_TOKEN: "" });
  });
});
