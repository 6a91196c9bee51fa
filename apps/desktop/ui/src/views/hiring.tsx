import { useMemo, useState, type ComponentType } from "react";
import { LoaderCircle, Plus, Search, Users } from "lucide-react";
import type { AgentTemplate } from "../lib/agents";
import { AgentAvatar } from "./AgentAvatar";
import { DEPARTMENTS, templatesOf, type Department } from "./departments";
import { TOOL_GROUPS } from "./toolGroups";
import "./hiring.css";

export interface GalleryProps {
  hired: string[];
  onScratch: () => void;
  onPick: (t: AgentTemplate) => void;
  // Settles once the templates are saved.
  onHireDepartment: (templates: AgentTemplate[]) => Promise<void> | void;
}

export interface Section {
  department: Department;
  items: AgentTemplate[];
}

/** The departments to show, each with its templates that match the search. */
export function shownSections(chosen: string | null, search: string): Section[] {
  const q = search.trim().toLowerCase();
  const matches = (t: AgentTemplate) =>
    !q || [t.name, t.role, t.description, t.department].some((text) => text.toLowerCase().includes(q));
  return DEPARTMENTS.filter((d) => chosen === null || d.name === chosen)
    .map((department) => ({ department, items: templatesOf(department).filter(matches) }))
    .filter((s) => s.items.length > 0);
}

/** The shown templates not hired yet; "Hire all" appears only for two or more. */
export function hireCandidates(items: AgentTemplate[], hired: string[]): AgentTemplate[] {
  return items.filter((t) => !hired.includes(t.name));
}

/** Marks the department while its templates are saved, and clears the mark however that ends. */
export async function hireAll(
  department: string,
  candidates: AgentTemplate[],
  onHire: GalleryProps["onHireDepartment"],
  mark: (department: string | null) => void,
): Promise<void> {
  mark(department);
  try {
    await onHire(candidates);
  } catch {
    // The editor shows its own error.
  } finally {
    mark(null);
  }
}

export function FilterChip(props: { label: string; active: boolean; onClick: () => void }) {
  return (
    <button type="button" className={"filter-chip" + (props.active ? " active" : "")} aria-pressed={props.active} onClick={props.onClick}>
      {props.label}
    </button>
  );
}

function TemplateCard({ t, hired, onPick }: { t: AgentTemplate; hired: boolean; onPick: () => void }) {
  return (
    <button type="button" className="hire-card" onClick={onPick}>
      <AgentAvatar agent={{ name: t.name, avatar: "", color: t.color }} size={40} />
      <span className="hire-card-text">
        <span className="hire-card-title">
          <span className="hire-card-name">{t.name}</span>
          {hired ? <span className="hired-badge">hired</span> : null}
        </span>
        <span className="hire-card-role">{t.role}</span>
        <span className="hire-card-desc">{t.description}</span>
        <span className="hire-card-tools">
          {t.tools.map((key) => {
            const Icon = TOOL_GROUPS.find((g) => g.key === key)?.icon;
            return (
              <span key={key} className="hire-tool" title={key}>
                {Icon ? <Icon size={12} /> : null} {key}
              </span>
            );
          })}
        </span>
      </span>
    </button>
  );
}

export function HireGallery({ hired, onScratch, onPick, onHireDepartment }: GalleryProps) {
  const [chosen, setChosen] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [hiring, setHiring] = useState<string | null>(null);
  const sections = useMemo(() => shownSections(chosen, search), [chosen, search]);

  return (
    <div className="hire-gallery">
      <div className="hire-top">
        <label className="hire-search">
          <Search size={15} />
          <input autoFocus value={search} placeholder="Search roles, e.g. marketing, contracts, code review" onChange={(e) => setSearch(e.target.value)} />
        </label>
        <div className="filter-chips">
          <FilterChip label="All" active={chosen === null} onClick={() => setChosen(null)} />
          {DEPARTMENTS.map((d) => (
            <FilterChip key={d.name} label={d.name} active={chosen === d.name} onClick={() => setChosen(d.name)} />
          ))}
        </div>
      </div>
      <div className="hire-list">
        {!search && chosen === null ? (
          <button type="button" className="scratch-card" onClick={onScratch}>
            <span className="scratch-tile">
              <Plus size={18} />
            </span>
            <span>
              <span className="scratch-title">Start from scratch</span>
              <span className="scratch-sub">Name it, give it instructions and choose its tools.</span>
            </span>
          </button>
        ) : null}
        {sections.map(({ department, items }) => {
          const candidates = hireCandidates(items, hired);
          return (
            <section key={department.name} className="hire-section" data-department={department.name}>
              <div className="hire-section-head">
                <span className="hire-section-name">{department.name}</span>
                <span className="hire-section-blurb">{department.blurb}</span>
                {candidates.length >= 2 ? (
                  <button
                    type="button"
                    className="hire-all"
                    disabled={hiring !== null}
                    onClick={() => void hireAll(department.name, candidates, onHireDepartment, setHiring)}
                  >
                    {hiring === department.name ? <LoaderCircle size={12} className="spin" /> : <Users size={12} />}
                    {"Hire all " + candidates.length}
                  </button>
                ) : null}
              </div>
              <div className="hire-grid">
                {items.map((t) => (
                  <TemplateCard key={t.name} t={t} hired={hired.includes(t.name)} onPick={() => onPick(t)} />
                ))}
              </div>
            </section>
          );
        })}
        {sections.length === 0 ? <div className="hire-empty">No agents match “{search}”.</div> : null}
      </div>
    </div>
  );
}

// The agent editor opens a new agent on this gallery.
export const HiringGallery: ComponentType<GalleryProps> | null = HireGallery;
