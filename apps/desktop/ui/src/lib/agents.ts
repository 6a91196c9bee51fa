import type { Agent } from "../api/types";
import { AVATAR_COLOURS, avatarGlyph } from "./avatar";
import { nameSlug } from "../state/constants";

export function newAgent(): Agent {
  return {
    id: "",
    name: "",
    role: "",
    description: "",
    instructions: "",
    avatar: "",
    color: AVATAR_COLOURS[0],
    model: null,
    tools: ["files", "web", "office"],
    auto_approve: [],
    workspace: "",
    department: "",
    created_at: 0,
  };
}

export interface AgentTemplate {
  name: string;
  role: string;
  description: string;
  instructions: string;
  tools: string[];
  department: string;
  color: string;
}

export function agentFromTemplate(t: AgentTemplate): Agent {
  return { ...newAgent(), name: t.name, role: t.role, description: t.description, instructions: t.instructions, department: t.department, color: t.color, tools: [...t.tools] };
}

/** Switching on moves a key to the end; switching off removes it; unknown keys stay. */
export function withTool(tools: string[], key: string, on: boolean): string[] {
  const rest = tools.filter((k) => k !== key);
  return on ? [...rest, key] : rest;
}

export function glyphField(avatar: string): string {
  return avatar.startsWith("glyph:") ? avatar.slice(6) : "";
}

export function avatarFromGlyphInput(text: string): string {
  const g = text.trim().toUpperCase();
  return g ? "glyph:" + g : "";
}

export function glyphPlaceholder(name: string): string {
  return avatarGlyph({ name });
}

export function defaultWorkspace(name: string, root: string | undefined): string {
  return (root ?? "~/Agents") + "/" + nameSlug(name || "agent");
}
