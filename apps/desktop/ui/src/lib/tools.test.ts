import { describe, expect, it } from "vitest";
import { Archive, CalendarClock, FilePen, FileSpreadsheet, FileText, FileType, FolderTree, Globe, Plug, Presentation, Search, SquareTerminal } from "lucide-react";
import type { ToolStep } from "../state/chatStreams";
import { describeToolStep, fileChipFace, formatDuration, groupSteps, hostLabel, parseAttachments, producedFilePath, producedFiles, toolCategory, type SentencePart } from "./tools";

const step = (name: string, input: unknown, status: ToolStep["status"] = "done", extra: Partial<ToolStep> = {}): ToolStep => ({
  kind: "tool",
  call: { id: "1", name, input },
  status,
  ...extra,
});

// Renders a sentence as text with code in backticks and muted parts in brackets.
const show = (parts: SentencePart[]) => parts.map((p) => (p.code ? "`" + p.text + "`" : p.muted ? "[" + p.text + "]" : p.text)).join("");

describe("describeToolStep", () => {
  const long = "x".repeat(300);
  const cases: { name: string; input: unknown; output?: string; icon: unknown; forms: [string, string, string] }[] = [
    { name: "read_file", input: { path: "a.md" }, icon: FileText, forms: ["Reading `a.md`", "read `a.md`", "Read `a.md`"] },
    { name: "list_files", input: {}, icon: FolderTree, forms: ["Listing `workspace`", "list `workspace`", "Listed `workspace`"] },
    { name: "write_file", input: { path: "n.txt" }, icon: FilePen, forms: ["Writing `n.txt`", "write `n.txt`", "Wrote `n.txt`"] },
    { name: "edit_file", input: { path: 42 }, icon: FilePen, forms: ["Editing ``", "edit ``", "Edited ``"] },
    { name: "search_files", input: { pattern: "TODO" }, icon: Search, forms: ["Searching files for `TODO`", "search files for `TODO`", "Searched files for `TODO`"] },
    { name: "run_command", input: { command: long }, icon: SquareTerminal, forms: ["Running `" + long.slice(0, 120) + "`", "run `" + long.slice(0, 120) + "`", "Ran `" + long.slice(0, 120) + "`"] },
    { name: "web_search", input: { query: "rust" }, icon: Search, forms: ["Searching the web for “rust”", "search the web for “rust”", "Searched the web for “rust”"] },
    { name: "web_fetch", input: { url: "https://www.example.org/a?b" }, icon: Globe, forms: ["Reading example.org", "read example.org", "Read example.org"] },
    { name: "create_routine", input: { name: "Daily" }, icon: CalendarClock, forms: ["Scheduling “Daily”", "schedule “Daily”", "Scheduled “Daily”"] },
    { name: "list_routines", input: {}, icon: CalendarClock, forms: ["Checking routines", "check routines", "Checked routines"] },
    { name: "create_spreadsheet", input: { path: "report" }, icon: FileSpreadsheet, forms: ["Building spreadsheet `report.xlsx`", "build spreadsheet `report.xlsx`", "Built spreadsheet `report.xlsx`"] },
    { name: "create_document", input: { path: "memo.txt" }, icon: FileType, forms: ["Writing document `memo.docx`", "write document `memo.docx`", "Wrote document `memo.docx`"] },
    { name: "create_presentation", input: { path: "deck", slides: [1, 2, 3, 4, 5, 6] }, icon: Presentation, forms: ["Building 6-slide deck `deck.pptx`", "build 6-slide deck `deck.pptx`", "Built 6-slide deck `deck.pptx`"] },
    { name: "create_presentation", input: { path: "deck.PPTX" }, icon: Presentation, forms: ["Building deck `deck.PPTX`", "build deck `deck.PPTX`", "Built deck `deck.PPTX`"] },
    { name: "open_chunk", input: { chunk: 3 }, icon: Archive, forms: ["Reopening memory chunk 3", "reopen memory chunk 3", "Reopened memory chunk 3"] },
    { name: "open_chunk", input: {}, icon: Archive, forms: ["Reopening memory chunk ", "reopen memory chunk ", "Reopened memory chunk "] },
    { name: "crm__find_contact_by_name", input: {}, icon: Plug, forms: ["[crm] · find contact by name", "[crm] · find contact by name", "[crm] · find contact by name"] },
    { name: "a__b_c__d", input: {}, icon: Plug, forms: ["[a] · b c", "[a] · b c", "[a] · b c"] },
    { name: "custom_tool", input: "not an object", icon: Plug, forms: ["custom tool", "custom tool", "custom tool"] },
  ];
  const statuses: ToolStep["status"][] = ["running", "approval", "done"];
  for (const c of cases) {
    it(c.name + " " + JSON.stringify(c.input).slice(0, 40), () => {
      statuses.forEach((status, i) => {
        const d = describeToolStep(step(c.name, c.input, status));
        expect(d.icon).toBe(c.icon);
        expect(show(d.sentence), status).toBe(c.forms[i]);
      });
    });
  }

  it("takes the office file name from a Created or Overwrote output", () => {
    expect(producedFilePath(step("create_spreadsheet", { path: "x" }, "done", { output: "Created out/sales.xlsx: 3 sheets" }), "xlsx")).toBe("out/sales.xlsx");
    expect(producedFilePath(step("create_document", { path: "x" }, "done", { output: "Overwrote a: b.docx: ok" }), "docx")).toBe("a");
    expect(producedFilePath(step("create_spreadsheet", { path: "Report.XLSX" }), "xlsx")).toBe("Report.XLSX");
    expect(producedFilePath(step("create_spreadsheet", { path: "v1.2/data.csv" }), "xlsx")).toBe("v1.2/data.xlsx");
    expect(producedFilePath(step("create_spreadsheet", { path: "" }), "xlsx")).toBe("");
  });
});

describe("producedFiles and groups", () => {
  it("lists the files of finished, successful steps once", () => {
    const steps = [
      step("write_file", { path: "a.md" }),
      step("edit_file", { path: "a.md" }),
      step("write_file", { path: "b.md" }, "running"),
      step("write_file", { path: "c.md" }, "done", { is_error: true }),
      step("create_presentation", { path: "talk" }),
      step("read_file", { path: "r.md" }),
      step("write_file", { path: "" }),
    ];
    expect(producedFiles(steps)).toEqual(["a.md", "talk.pptx"]);
  });

  it("blank text between tool steps does not split their group", () => {
    const t = step("read_file", {});
    const groups = groupSteps([{ kind: "text", text: "hi" }, t, { kind: "text", text: "  \n" }, t, { kind: "text", text: "end" }]);
    expect(groups.map((g) => (g.kind === "text" ? g.text : g.tools.length))).toEqual(["hi", 2, "end"]);
  });

  it("toolCategory and hostLabel", () => {
    expect(["read_file", "run_command", "web_search", "web_fetch", "list_routines", "create_spreadsheet", "create_document", "create_presentation", "open_chunk", "gh__issue", "solo"].map(toolCategory)).toEqual([
      "files", "terminal", "web search", "web", "routines", "Excel", "Word", "PowerPoint", "memory", "gh", "solo",
    ]);
    expect(hostLabel("not a url")).toBe("not a url");
    expect(hostLabel("http://www.a.b:81/x")).toBe("a.b");
  });
});

describe("parseAttachments", () => {
  const cases: { name: string; content: string; text: string; files: string[] }[] = [
    { name: "text and a marker", content: "Look at this\n\n[file: uploads/a.txt · 12 bytes]", text: "Look at this", files: ["uploads/a.txt"] },
    { name: "only a file block", content: '\n\n<file path="uploads/n.txt">\nsecret body\n</file>', text: "", files: ["uploads/n.txt"] },
    { name: "blocks before markers", content: 'x\n\n[file: uploads/m.bin · 0 bytes]\n\n<file path="uploads/b.md">\nbody\n</file>', text: "x", files: ["uploads/b.md", "uploads/m.bin"] },
    { name: "a marker inside a block goes with the block", content: 'y\r\n\r\n<file path="uploads/q.txt">\n[file: uploads/z · 3 bytes]\n</file>', text: "y", files: ["uploads/q.txt"] },
    { name: "two blocks are each the shortest stretch", content: '<file path="a">1</file> mid <file path="b">2</file>', text: "mid", files: ["a", "b"] },
    { name: "no attachments", content: "  plain  ", text: "plain", files: [] },
    { name: "a marker without a byte count stays", content: "[file: a · many bytes]", text: "[file: a · many bytes]", files: [] },
  ];
  for (const c of cases) {
    it(c.name, () => expect(parseAttachments(c.content)).toEqual({ text: c.text, files: c.files }));
  }
});

describe("formatDuration and file chips", () => {
  it("formats", () => {
    expect([0, 999, 1000, 12340, 61_000].map(formatDuration)).toEqual(["0 ms", "999 ms", "1.0 s", "12.3 s", "61.0 s"]);
  });
  it("labels chips by extension", () => {
    expect(fileChipFace("uploads/a.csv")).toEqual({ name: "a.csv", label: "CSV", colour: "#217346" });
    expect(fileChipFace("x/notes")).toEqual({ name: "notes", label: "FILE", colour: undefined });
    expect(fileChipFace("b.markdown")).toEqual({ name: "b.markdown", label: "MARK", colour: undefined });
    expect(fileChipFace("dir/")).toEqual({ name: "dir/", label: "FILE", colour: undefined });
  });
});
