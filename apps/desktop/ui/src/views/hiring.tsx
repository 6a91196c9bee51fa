import type { ComponentType } from "react";
import type { AgentTemplate } from "../lib/agents";

export interface GalleryProps {
  hired: string[];
  onScratch: () => void;
  onPick: (t: AgentTemplate) => void;
  onHireDepartment: (templates: AgentTemplate[]) => void;
}

// The template gallery comes later; without it a new agent opens on the form.
export const HiringGallery: ComponentType<GalleryProps> | null = null;
