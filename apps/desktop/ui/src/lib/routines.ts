import type { Routine, Schedule } from "../api/types";

export type ScheduleMode = "daily" | "weekdays" | "custom" | "interval";

export const SCHEDULE_MODES: { value: ScheduleMode; text: string }[] = [
  { value: "daily", text: "Every day" },
  { value: "weekdays", text: "Weekdays" },
  { value: "custom", text: "On days…" },
  { value: "interval", text: "Every few hours" },
];

export function newRoutine(agentId: string): Routine {
  return {
    id: "",
    agent_id: agentId,
    name: "",
    prompt: "",
    schedule: { kind: "daily", time: "08:00", days: [] },
    enabled: true,
    chat_id: null,
    last_run: null,
    last_status: null,
    next_run: null,
    created_at: 0,
  };
}

export function scheduleMode(s: Schedule): ScheduleMode {
  if (s.kind === "interval") return "interval";
  if (s.days.length === 0) return "daily";
  if (s.days.join(",") === "1,2,3,4,5") return "weekdays";
  return "custom";
}

export function scheduleForMode(mode: ScheduleMode, current: Schedule): Schedule {
  const time = current.kind === "daily" ? current.time : "08:00";
  switch (mode) {
    case "daily":
      return { kind: "daily", time, days: [] };
    case "weekdays":
      return { kind: "daily", time, days: [1, 2, 3, 4, 5] };
    case "custom":
      return { kind: "daily", time, days: [1] };
    case "interval":
      return { kind: "interval", minutes: 60 };
  }
}

export function hoursShown(minutes: number): number {
  return Math.max(1, Math.round(minutes / 60));
}

export function minutesFromHours(input: string): number {
  const n = Number(input);
  return input.trim() === "" || !Number.isFinite(n) ? 60 : Math.max(1, n) * 60;
}

/** Adds or removes a day; the last chosen day stays. */
export function toggleDay(days: number[], day: number): number[] {
  if (days.includes(day)) return days.length === 1 ? days : days.filter((d) => d !== day);
  return [...days, day].sort((a, b) => a - b);
}

/**
 * Whether a run started from `before` has ended, judged from a fresh listing:
 * the host stamps `last_run` only when a run finishes. A routine that is gone
 * counts as ended.
 */
export function runEnded(before: Routine, listed: Routine[]): boolean {
  const now = listed.find((r) => r.id === before.id);
  return !now || now.last_run !== before.last_run;
}
