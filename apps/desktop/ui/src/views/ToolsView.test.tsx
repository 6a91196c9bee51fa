import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { PluginCard, TestLine } from "./ToolsView";

const text = (html: string) => html.replace(/<[^>]+>/g, "");
const tool = (name: string) => ({ name, description: "", input_schema: {} });

describe("plugin test line", () => {
  const cases: { name: string; tools: string[]; want: string }[] = [
    { name: "none", tools: [], want: "Working · 0 tools: " },
    { name: "one", tools: ["fs__read"], want: "Working · 1 tool: read" },
    { name: "two", tools: ["my_files__a__b", "c"], want: "Working · 2 tools: b, c" },
  ];
  for (const c of cases)
    it(c.name, () => expect(text(renderToStaticMarkup(<TestLine result={{ state: "ok", tools: c.tools.map(tool) }} />))).toBe(c.want));

  it("shows starting and the host's error", () => {
    expect(text(renderToStaticMarkup(<TestLine result={{ state: "loading" }} />))).toBe(" Starting…");
    expect(text(renderToStaticMarkup(<TestLine result={{ state: "error", text: "plugin not found or switched off" }} />))).toBe("plugin not found or switched off");
  });
});

describe("plugin card", () => {
  it("names its controls after the plugin", () => {
    const p = { id: "crm", name: "CRM", command: "npx", args: ["-y", "crm-mcp"], env: {}, enabled: false };
    const html = renderToStaticMarkup(<PluginCard plugin={p} onTest={() => {}} onEdit={() => {}} onRemove={() => {}} onToggle={() => {}} />);
    expect(html).toContain('aria-label="Remove CRM"');
    expect(html).toContain('aria-label="Enable CRM"');
    expect(html).toContain('aria-checked="false"');
    expect(text(html)).toContain("npx -y crm-mcp");
  });
});
