import type { ApprovalMode, ModelRef } from "../api/types";

export const defaultAgentId = "default";

export const categories: { key: string; label: string }[] = [
  { key: "code", label: "Code" },
  { key: "math_reasoning", label: "Math & reasoning" },
  { key: "creative", label: "Creative writing" },
  { key: "summarize_extract", label: "Summarize & extract" },
  { key: "general", label: "General" },
];

export const difficultyNames = ["trivial", "simple", "moderate", "hard", "expert"];

/** Halves go up and anything past the top is the top. */
export function difficultyName(complexity: number): string {
  const i = Math.min(4, Math.max(0, Math.floor(complexity + 0.5)));
  return difficultyNames[i];
}

export const approvalModes: { key: ApprovalMode; label: string; short: string; description: string }[] = [
  { key: "ask_all", label: "Ask for everything", short: "Ask always", description: "Every tool waits for you, even reading files and searching." },
  {
    key: "ask_changes",
    label: "Ask before changes",
    short: "Ask on changes",
    description: "Reading and searching run straight away. Writing files, documents, commands, routines and plugins ask first.",
  },
  {
    key: "ask_critical",
    label: "Ask only for critical actions",
    short: "Critical only",
    description: "Edits inside the agent's workspace run straight away. Terminal commands and plugin actions ask first.",
  },
  { key: "auto", label: "Auto-approve everything", short: "Auto-approve", description: "Nothing asks. The agent runs commands and plugins on its own." },
];

export function modelKey(ref: ModelRef): string {
  return ref.provider_id + "/" + ref.model;
}

/** Folder-safe form of a name used for default workspace paths. */
export function nameSlug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-/, "").replace(/-$/, "");
}
