import {
  Archive,
  CalendarClock,
  FilePen,
  FileSpreadsheet,
  FileText,
  FileType,
  FolderTree,
  Globe,
  type LucideIcon,
  Plug,
  Presentation,
  Search,
  SquareTerminal,
} from "lucide-react";
import type { ToolStep, ViewStep } from "../state/chatStreams";

/** One piece of a tool step's sentence: plain, set as code, or muted. */
export interface SentencePart {
  text: string;
  code?: boolean;
  muted?: boolean;
}

export function stringArg(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function arg(step: ToolStep, key: string): unknown {
  const input = step.call.input;
  return input && typeof input === "object" && !Array.isArray(input) ? (input as Record<string, unknown>)[key] : undefined;
}

export function hostLabel(address: string): string {
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return address;
  }
}

export function producedFilePath(step: ToolStep, extension: string): string {
  const made = /^(?:Created|Overwrote) (.+?): /.exec(step.output ?? "");
  if (made) return made[1];
  const path = stringArg(arg(step, "path"));
  if (!path) return "";
  if (path.toLowerCase().endsWith("." + extension.toLowerCase())) return path;
  return path.replace(/\.[^./]*$/, "") + "." + extension;
}

const officeExtensions: Record<string, string> = {
  create_spreadsheet: "xlsx",
  create_document: "docx",
  create_presentation: "pptx",
};

export function producedFiles(steps: ToolStep[]): string[] {
  const out: string[] = [];
  for (const s of steps) {
    if (s.status !== "done" || s.is_error) continue;
    let path = "";
    if (s.call.name === "write_file" || s.call.name === "edit_file") path = stringArg(arg(s, "path"));
    else if (officeExtensions[s.call.name]) path = producedFilePath(s, officeExtensions[s.call.name]);
    if (path && !out.includes(path)) out.push(path);
  }
  return out;
}

type Verbs = [running: string, awaiting: string, done: string];

interface ToolForm {
  icon: LucideIcon;
  verbs: Verbs;
  rest: (step: ToolStep) => SentencePart[];
}

const code = (text: string): SentencePart => ({ text, code: true });
const plain = (text: string): SentencePart => ({ text });

const TOOL_FORMS: Record<string, ToolForm> = {
  read_file: { icon: FileText, verbs: ["Reading", "read", "Read"], rest: (s) => [plain(" "), code(stringArg(arg(s, "path")))] },
  list_files: { icon: FolderTree, verbs: ["Listing", "list", "Listed"], rest: (s) => [plain(" "), code(stringArg(arg(s, "path")) || "workspace")] },
  write_file: { icon: FilePen, verbs: ["Writing", "write", "Wrote"], rest: (s) => [plain(" "), code(stringArg(arg(s, "path")))] },
  edit_file: { icon: FilePen, verbs: ["Editing", "edit", "Edited"], rest: (s) => [plain(" "), code(stringArg(arg(s, "path")))] },
  search_files: { icon: Search, verbs: ["Searching", "search", "Searched"], rest: (s) => [plain(" files for "), code(stringArg(arg(s, "pattern")))] },
  run_command: {
    icon: SquareTerminal,
    verbs: ["Running", "run", "Ran"],
    rest: (s) => [plain(" "), code(Array.from(stringArg(arg(s, "command"))).slice(0, 120).join(""))],
  },
  web_search: { icon: Search, verbs: ["Searching", "search", "Searched"], rest: (s) => [plain(" the web for “" + stringArg(arg(s, "query")) + "”")] },
  web_fetch: { icon: Globe, verbs: ["Reading", "read", "Read"], rest: (s) => [plain(" " + hostLabel(stringArg(arg(s, "url"))))] },
  create_routine: { icon: CalendarClock, verbs: ["Scheduling", "schedule", "Scheduled"], rest: (s) => [plain(" “" + stringArg(arg(s, "name")) + "”")] },
  list_routines: { icon: CalendarClock, verbs: ["Checking", "check", "Checked"], rest: () => [plain(" routines")] },
  create_spreadsheet: { icon: FileSpreadsheet, verbs: ["Building", "build", "Built"], rest: (s) => [plain(" spreadsheet "), code(producedFilePath(s, "xlsx"))] },
  create_document: { icon: FileType, verbs: ["Writing", "write", "Wrote"], rest: (s) => [plain(" document "), code(producedFilePath(s, "docx"))] },
  create_presentation: {
    icon: Presentation,
    verbs: ["Building", "build", "Built"],
    rest: (s) => {
      const slides = arg(s, "slides");
      const n = Array.isArray(slides) ? slides.length : 0;
      return [plain(" " + (n ? n + "-slide " : "") + "deck "), code(producedFilePath(s, "pptx"))];
    },
  },
  open_chunk: {
    icon: Archive,
    verbs: ["Reopening", "reopen", "Reopened"],
    rest: (s) => {
      const chunk = arg(s, "chunk");
      return [plain(" memory chunk " + (chunk === undefined || chunk === null ? "" : String(chunk)))];
    },
  },
};

export function describeToolStep(step: ToolStep): { icon: LucideIcon; sentence: SentencePart[] } {
  const form = TOOL_FORMS[step.call.name];
  if (form) {
    const verb = form.verbs[step.status === "running" ? 0 : step.status === "approval" ? 1 : 2];
    return { icon: form.icon, sentence: [plain(verb), ...form.rest(step)] };
  }
  const name = step.call.name;
  const cut = name.indexOf("__");
  if (cut < 0) return { icon: Plug, sentence: [plain(name.replace(/_/g, " "))] };
  const prefix = name.slice(0, cut);
  const tool = name.slice(cut + 2).split("__")[0];
  return { icon: Plug, sentence: [{ text: prefix, muted: true }, plain(" · " + tool.replace(/_/g, " "))] };
}

const CATEGORY: Record<string, string> = {
  read_file: "files",
  list_files: "files",
  write_file: "files",
  edit_file: "files",
  search_files: "files",
  run_command: "terminal",
  web_search: "web search",
  web_fetch: "web",
  create_routine: "routines",
  list_routines: "routines",
  create_spreadsheet: "Excel",
  create_document: "Word",
  create_presentation: "PowerPoint",
  open_chunk: "memory",
};

export function toolCategory(name: string): string {
  if (CATEGORY[name]) return CATEGORY[name];
  const cut = name.indexOf("__");
  return cut < 0 ? name : name.slice(0, cut);
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return Math.round(ms) + " ms";
  return (ms / 1000).toFixed(1) + " s";
}

export function parseAttachments(content: string): { text: string; files: string[] } {
  const blocks: string[] = [];
  const markers: string[] = [];
  let text = content.replace(/[\r\n]*<file path="([^"]+)">[\s\S]*?<\/file>/g, (_m, path: string) => {
    blocks.push(path);
    return "";
  });
  text = text.replace(/[\r\n]*\[file: ([^\]·]+?) · \d+ bytes\]/g, (_m, name: string) => {
    markers.push(name);
    return "";
  });
  return { text: text.trim(), files: [...blocks, ...markers] };
}

export type StepGroup = { kind: "text"; text: string } | { kind: "tools"; tools: ToolStep[] };

export function groupSteps(steps: ViewStep[]): StepGroup[] {
  const groups: StepGroup[] = [];
  for (const s of steps) {
    if (s.kind === "text") {
      if (s.text.trim()) groups.push({ kind: "text", text: s.text });
      continue;
    }
    const last = groups[groups.length - 1];
    if (last && last.kind === "tools") last.tools = [...last.tools, s];
    else groups.push({ kind: "tools", tools: [s] });
  }
  return groups;
}

const BADGE_COLOURS: Record<string, string> = {
  DOCX: "#2B579A",
  XLSX: "#217346",
  PPTX: "#C43E1C",
  CSV: "#217346",
  PDF: "#B30B00",
};

export function fileChipFace(path: string): { name: string; label: string; colour?: string } {
  const name = path.slice(path.lastIndexOf("/") + 1) || path;
  const dot = name.lastIndexOf(".");
  const label = dot < 0 ? "FILE" : name.slice(dot + 1).toUpperCase().slice(0, 4);
  return { name, label, colour: BADGE_COLOURS[label] };
}
