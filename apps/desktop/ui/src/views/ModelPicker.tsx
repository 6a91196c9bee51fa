import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { Check, ChevronDown, Search, Sparkles } from "lucide-react";
import type { ModelRef } from "../api/types";
import { useApp } from "../state/appModel";
import { modelKey } from "../state/constants";
import { modelSummary, pickedName, pickerGroups } from "../lib/models";
import { useOutsidePress } from "../lib/useOutsidePress";

export interface ModelPickerProps {
  value: ModelRef | null;
  onChange: (value: ModelRef | null) => void;
  pickOnly?: boolean;
  label?: ReactNode;
  align?: "left" | "right";
  direction?: "up" | "down";
}

function PickerOption(props: { title: ReactNode; sub: string; warning?: string | null; selected: boolean; onClick: () => void }) {
  return (
    <button type="button" className="picker-option" onClick={props.onClick}>
      <span className="picker-option-text">
        <span className="picker-option-title">{props.title}</span>
        {props.warning ? (
          <span className="picker-option-sub tone-warn">Skipped by Auto: {props.warning}</span>
        ) : (
          <span className="picker-option-sub">{props.sub}</span>
        )}
      </span>
      {props.selected ? <Check size={14} className="tone-accent" /> : null}
    </button>
  );
}

export function ModelPicker({ value, onChange, pickOnly = false, label, align = "left", direction = "up" }: ModelPickerProps) {
  const { connections, providerOn, modelOn } = useApp();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(box, open, close);
  const groups = useMemo(() => pickerGroups(connections, providerOn, modelOn, search), [connections, providerOn, modelOn, search]);
  const selectedKey = value ? modelKey(value) : null;
  const pick = (v: ModelRef | null) => {
    onChange(v);
    setOpen(false);
  };

  return (
    <div className="picker" ref={box}>
      <button type="button" className="picker-trigger" onClick={() => setOpen((o) => !o)}>
        {label ?? (value ? <span className="picker-name">{pickedName(connections, value)}</span> : (
          <>
            <Sparkles size={14} className="tone-accent" />
            <span>Auto</span>
          </>
        ))}
        <ChevronDown size={14} />
      </button>
      {open ? (
        <div className={"picker-pop " + (direction === "down" ? "down" : "up") + " " + (align === "right" ? "right" : "left")}>
          <div className="picker-search">
            <Search size={14} className="tone-faint" />
            <input autoFocus value={search} placeholder="Search models" onChange={(e) => setSearch(e.target.value)} />
          </div>
          <div className="picker-list">
            {!pickOnly && !search ? (
              <PickerOption
                title={
                  <>
                    <Sparkles size={14} className="tone-accent inline-icon" /> Auto
                  </>
                }
                sub="Pick the best enabled model for each message"
                selected={value === null}
                onClick={() => pick(null)}
              />
            ) : null}
            {groups.map((g) => (
              <div key={g.label}>
                <div className="picker-group">{g.label}</div>
                {g.models.map((m) => (
                  <PickerOption
                    key={modelKey(m)}
                    title={m.display_name}
                    sub={modelSummary(m)}
                    warning={m.last_error}
                    selected={selectedKey === modelKey(m)}
                    onClick={() => pick({ provider_id: m.provider_id, model: m.model })}
                  />
                ))}
              </div>
            ))}
            {groups.length === 0 ? <div className="picker-empty">No models match.</div> : null}
          </div>
        </div>
      ) : null}
    </div>
  );
}
