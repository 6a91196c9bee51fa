import type { ReactNode } from "react";
import { ShieldAlert, ShieldCheck, ShieldOff } from "lucide-react";
import type { ApprovalMode } from "../api/types";

export function Switch(props: { on: boolean; onChange: (on: boolean) => void; label: string; small?: boolean; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      className={"switch" + (props.small ? " small" : "") + (props.on ? " on" : "")}
      onClick={() => !props.disabled && props.onChange(!props.on)}
    >
      <span className="knob" />
    </button>
  );
}

export function StatusDot({ online }: { online: boolean }) {
  return <span className={"status-dot " + (online ? "online" : "offline")} />;
}

export function IconButton(props: { label: string; onClick?: () => void; children: ReactNode; className?: string }) {
  return (
    <button type="button" className={"icon-btn " + (props.className ?? "")} aria-label={props.label} title={props.label} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

export function ApprovalModeIcon({ mode, size = 15 }: { mode: ApprovalMode; size?: number }) {
  if (mode === "auto") return <ShieldOff size={size} className="tone-warn" />;
  if (mode === "ask_critical") return <ShieldAlert size={size} />;
  return <ShieldCheck size={size} />;
}
