import { Briefcase, CalendarClock, Globe, type LucideIcon, PenLine, Plug, SquareTerminal } from "lucide-react";

export const TOOL_GROUPS: { key: string; label: string; description: string; icon: LucideIcon }[] = [
  { key: "files", label: "Files", description: "Read, create and edit files in its workspace folder", icon: PenLine },
  { key: "terminal", label: "Terminal", description: "Run shell commands in its workspace (asks first)", icon: SquareTerminal },
  { key: "web", label: "Web", description: "Search the web and read pages", icon: Globe },
  { key: "office", label: "Office documents", description: "Create Word documents, Excel sheets with live formulas, and PowerPoint decks", icon: Briefcase },
  { key: "routines", label: "Routines", description: "Schedule recurring tasks for itself", icon: CalendarClock },
];

export function toolChip(key: string): { text: string; icon: LucideIcon } {
  const group = TOOL_GROUPS.find((g) => g.key === key);
  return group ? { text: group.label, icon: group.icon } : { text: key.replace(/^plugin:/, ""), icon: Plug };
}
