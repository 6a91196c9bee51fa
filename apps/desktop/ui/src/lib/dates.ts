import type { Schedule } from "../api/types";

const DAY = 86_400_000;
const timeOpts: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };

function localMidnight(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole calendar days from the date of t to the date of now; rounding absorbs daylight-saving days. */
function daysBefore(t: number, now: number): number {
  return Math.round((localMidnight(now) - localMidnight(t)) / DAY);
}

export function timeLabel(t: number, locale?: string): string {
  return new Date(t).toLocaleTimeString(locale, timeOpts);
}

export function relativeDayLabel(t: number, now = Date.now(), locale?: string): string {
  const days = daysBefore(t, now);
  if (days === 0) return timeLabel(t, locale);
  if (days === 1) return "Yesterday";
  if (days < 7) return new Date(t).toLocaleDateString(locale, { weekday: "long" });
  return new Date(t).toLocaleDateString(locale);
}

export function dateLabel(t: number, now = Date.now(), locale?: string): string {
  if (daysBefore(t, now) === 0) return timeLabel(t, locale);
  return new Date(t).toLocaleDateString(locale, { weekday: "short", month: "short", day: "numeric" }) + ", " + timeLabel(t, locale);
}

export function formatNextRun(t: number, now = Date.now(), locale?: string): string {
  if (daysBefore(t, now) === 0) return "today " + timeLabel(t, locale);
  return new Date(t).toLocaleDateString(locale, { weekday: "short" }) + " " + timeLabel(t, locale);
}

export const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function describeSchedule(schedule: Schedule, locale?: string): string {
  if (schedule.kind === "interval") {
    const m = schedule.minutes;
    if (m >= 60 && m % 60 === 0) return m === 60 ? "Every hour" : "Every " + m / 60 + " hours";
    return "Every " + m + " minutes";
  }
  const days = [...new Set(schedule.days)].sort((a, b) => a - b);
  const key = days.join(",");
  let dayPart: string;
  if (days.length === 0 || key === "0,1,2,3,4,5,6") dayPart = "Every day";
  else if (key === "1,2,3,4,5") dayPart = "Weekdays";
  else if (key === "0,6") dayPart = "Weekends";
  else dayPart = days.map((d) => DAY_NAMES[d] ?? String(d)).join(", ");
  const [h, m] = schedule.time.split(":").map((p) => {
    const n = Number(p);
    return Number.isFinite(n) && p.trim() !== "" ? n : 0;
  });
  return dayPart + " at " + new Date(2000, 0, 1, h ?? 0, m ?? 0).toLocaleTimeString(locale, timeOpts);
}
