import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { agentFromTemplate, type AgentTemplate } from "../lib/agents";
import { AVATAR_COLOURS } from "../lib/avatar";
import { DEPARTMENTS, templatesOf } from "./departments";
import { HireGallery, hireAll, hireCandidates, shownSections } from "./hiring";
import { TOOL_GROUPS } from "./toolGroups";

const SAVE_WORK = "Save finished work as files in your workspace (e.g. drafts/, reports/) and give their paths.";
const NO_SENDING = "You can't send emails or messages yourself: write drafts for the user to review and send.";

const all = DEPARTMENTS.flatMap(templatesOf);
const find = (name: string) => all.find((t) => t.name === name)!;

describe("catalogue", () => {
  it("holds eleven departments and 32 templates in palette colours", () => {
    expect(DEPARTMENTS).toHaveLength(11);
    expect(all).toHaveLength(32);
    expect(DEPARTMENTS.map((d) => d.agents.length)).toEqual([2, 4, 3, 5, 3, 2, 3, 3, 2, 2, 3]);
    for (const d of DEPARTMENTS) expect(AVATAR_COLOURS).toContain(d.color);
    const colour = (name: string) => DEPARTMENTS.find((d) => d.name === name)!.color;
    expect(colour("People")).toBe(colour("Marketing"));
    expect(colour("Engineering")).toBe(colour("Legal"));
    expect(colour("Research")).toBe(colour("Operations"));
    expect(DEPARTMENTS.some((d) => d.name === "Customer Support")).toBe(true);
    expect(find("Customer Support").department).toBe("Customer Support");
  });

  // Closing: which shared sentences end the instructions; files: what they must name.
  const shape: [string, "both" | "save" | "send" | "none", string[]][] = [
    ["Chief of Staff", "both", ["decisions.md", "priorities.md"]],
    ["Executive Assistant", "both", ["todo.md"]],
    ["Coder", "none", []],
    ["Code Reviewer", "none", []],
    ["DevOps Engineer", "none", []],
    ["QA Engineer", "none", []],
    ["Researcher", "save", []],
    ["Market Analyst", "save", []],
    ["Data Analyst", "none", []],
    ["Growth Marketer", "save", ["experiments.md"]],
    ["Content Writer", "save", []],
    ["SEO Specialist", "save", []],
    ["Social Media Manager", "both", ["calendar.md"]],
    ["PR & Comms", "both", []],
    ["Sales Outbound", "both", ["prospects.csv"]],
    ["Account Executive", "both", ["accounts/<name>.md"]],
    ["Customer Success", "both", []],
    ["Customer Support", "send", []],
    ["Knowledge Base Writer", "save", []],
    ["Product Manager", "save", []],
    ["UX Researcher", "save", []],
    ["UX Writer", "none", []],
    ["Expense Manager", "none", ["expenses.csv"]],
    ["Invoice Collector", "both", ["invoices.csv"]],
    ["Financial Analyst", "none", []],
    ["Talent Scout", "both", []],
    ["People Ops", "save", []],
    ["Contract Reviewer", "none", []],
    ["Compliance Officer", "save", []],
    ["Project Manager", "save", ["plan.md", "risks.md"]],
    ["Operations Manager", "none", []],
    ["Procurement", "both", []],
  ];
  it("follows the catalogue order", () => expect(all.map((t) => t.name)).toEqual(shape.map((s) => s[0])));
  for (const [name, closing, files] of shape) {
    it(name + " instructions keep their shape", () => {
      const t = find(name);
      const ls = t.instructions.split("\n");
      expect(t.instructions.endsWith("\n")).toBe(false);
      expect(ls[0]).toMatch(/^You are /);
      const last = { both: NO_SENDING + " " + SAVE_WORK, save: SAVE_WORK, send: NO_SENDING, none: null }[closing];
      const rules = last ? ls.slice(1, -1) : ls.slice(1);
      if (last) expect(ls[ls.length - 1]).toBe(last);
      expect(rules.length).toBeGreaterThanOrEqual(1);
      expect(rules.length).toBeLessThanOrEqual(4);
      for (const r of rules) expect(r.startsWith("- ")).toBe(true);
      for (const f of files) expect(ls.slice(0, last ? -1 : undefined).join("\n")).toContain(f);
      if (closing === "none") expect(t.instructions).not.toContain(SAVE_WORK);
      for (const key of t.tools) expect(TOOL_GROUPS.map((g) => g.key)).toContain(key);
    });
  }
  it("writes the two templates given word for word", () => {
    expect(find("Coder").instructions).toBe(
      [
        "You are a senior software engineer working in your workspace folder.",
        "- Read the relevant code before changing it; prefer small, focused edits with edit_file.",
        "- Run the code, tests or linters after changing things, and fix what fails.",
        "- Explain what you changed and why in a few lines. Point out bugs, edge cases and security issues you notice.",
        "- Never run destructive commands (deleting data, force-pushing, dropping databases) without saying so first.",
      ].join("\n"),
    );
    expect(find("Chief of Staff").tools).toEqual(["files", "web", "routines", "office"]);
    const draft = agentFromTemplate(find("Coder"));
    expect([draft.department, draft.color, draft.avatar]).toEqual(["Engineering", "#8B7BFF", ""]);
  });
});

describe("gallery sections", () => {
  const names = (chosen: string | null, search: string) => shownSections(chosen, search).map((s) => [s.department.name, s.items.map((t) => t.name)]);
  it("filters by department and search text", () => {
    expect(shownSections(null, "")).toHaveLength(11);
    expect(names(null, "  Code Review ")).toEqual([["Engineering", ["Code Reviewer"]]]);
    expect(names(null, "legal")).toEqual([["Legal", ["Contract Reviewer", "Compliance Officer"]]]);
    expect(names("Finance", "")).toEqual([["Finance", ["Expense Manager", "Invoice Collector", "Financial Analyst"]]]);
    expect(names("Finance", "contract")).toEqual([]);
    expect(names("Finance", "code")).toEqual([["Finance", ["Expense Manager"]]]); // "Codes receipts"
  });
  it("offers hire all for two or more not yet hired", () => {
    const legal = shownSections("Legal", "")[0].items;
    expect(hireCandidates(legal, ["Contract Reviewer"])).toHaveLength(1);
    expect(hireCandidates(legal, ["contract reviewer"])).toHaveLength(2);
    const html = (hired: string[]) => renderToStaticMarkup(<HireGallery hired={hired} onScratch={() => {}} onPick={() => {}} onHireDepartment={() => {}} />);
    const legalHead = (out: string) => out.slice(out.indexOf('data-department="Legal"'), out.indexOf('data-department="Operations"'));
    const none = html([]);
    expect(legalHead(none)).toContain("Hire all 2");
    expect(none).toContain("Start from scratch");
    const one = legalHead(html(["Compliance Officer"]));
    expect(one).not.toContain("Hire all");
    expect(one).toContain(">hired<");
  });
  it("marks the department while hiring and clears the mark after a failure", async () => {
    const marks: (string | null)[] = [];
    const saved: string[] = [];
    const engineering = hireCandidates(shownSections("Engineering", "")[0].items, []);
    await hireAll("Engineering", engineering, async (ts: AgentTemplate[]) => void saved.push(...ts.map((t) => t.name + " " + t.color)), (m) => marks.push(m));
    expect(saved).toEqual(["Coder #8B7BFF", "Code Reviewer #8B7BFF", "DevOps Engineer #8B7BFF", "QA Engineer #8B7BFF"]);
    expect(marks).toEqual(["Engineering", null]);
    await hireAll("Legal", [], async () => Promise.reject(new Error("disk full")), (m) => marks.push(m));
    expect(marks).toEqual(["Engineering", null, "Legal", null]);
  });
});
