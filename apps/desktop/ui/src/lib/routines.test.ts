import { describe, expect, it } from "vitest";
import { hoursShown, minutesFromHours, newRoutine, runEnded, scheduleForMode, scheduleMode, toggleDay } from "./routines";

describe("routine editor modes", () => {
  it("derives the mode from the schedule", () => {
    expect(scheduleMode({ kind: "daily", time: "08:00", days: [] })).toBe("daily");
    expect(scheduleMode({ kind: "daily", time: "08:00", days: [1, 2, 3, 4, 5] })).toBe("weekdays");
    expect(scheduleMode({ kind: "daily", time: "08:00", days: [5, 4, 3, 2, 1] })).toBe("custom");
    expect(scheduleMode({ kind: "interval", minutes: 90 })).toBe("interval");
  });
  it("keeps the time when switching between daily modes", () => {
    const s = { kind: "daily" as const, time: "21:15", days: [] };
    expect(scheduleForMode("weekdays", s)).toEqual({ kind: "daily", time: "21:15", days: [1, 2, 3, 4, 5] });
    expect(scheduleForMode("custom", s)).toEqual({ kind: "daily", time: "21:15", days: [1] });
    expect(scheduleForMode("interval", s)).toEqual({ kind: "interval", minutes: 60 });
    expect(scheduleForMode("daily", { kind: "interval", minutes: 5 })).toEqual({ kind: "daily", time: "08:00", days: [] });
  });
  it("shows and reads hours", () => {
    expect(hoursShown(90)).toBe(2);
    expect(hoursShown(10)).toBe(1);
    expect(minutesFromHours("")).toBe(60);
    expect(minutesFromHours("abc")).toBe(60);
    expect(minutesFromHours("0")).toBe(60);
    expect(minutesFromHours("30")).toBe(1800);
  });
  it("never removes the last chosen day", () => {
    expect(toggleDay([1], 1)).toEqual([1]);
    expect(toggleDay([1, 3], 1)).toEqual([3]);
    expect(toggleDay([5, 1], 0)).toEqual([0, 1, 5]);
  });
});

describe("following a routine run", () => {
  const before = { ...newRoutine("default"), id: "r1", last_run: 1000 };
  const cases: { name: string; listed: { id: string; last_run: number | null }[]; ended: boolean }[] = [
    { name: "still running", listed: [{ id: "r1", last_run: 1000 }], ended: false },
    { name: "stamped by the run", listed: [{ id: "r1", last_run: 5000 }], ended: true },
    { name: "deleted meanwhile", listed: [{ id: "r2", last_run: 1000 }], ended: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(runEnded(before, c.listed.map((l) => ({ ...before, ...l })))).toBe(c.ended);
    });
  }
  it("a never-run routine ends once stamped", () => {
    const fresh = { ...before, last_run: null };
    expect(runEnded(fresh, [{ ...fresh }])).toBe(false);
    expect(runEnded(fresh, [{ ...fresh, last_run: 7 }])).toBe(true);
  });
});
