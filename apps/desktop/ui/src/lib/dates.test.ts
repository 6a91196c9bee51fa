import { describe, expect, it } from "vitest";
import { dateLabel, describeSchedule, formatNextRun, relativeDayLabel } from "./dates";

// A zone with daylight saving, so the day arithmetic is tested across a change.
process.env.TZ = "Europe/Berlin";

const at = (y: number, mo: number, d: number, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const L = "en-US";

describe("relativeDayLabel", () => {
  const now = at(2026, 3, 30, 9, 30); // Monday, the day after the spring change (29 March)
  const cases: { name: string; t: number; want: string }[] = [
    { name: "today", t: at(2026, 3, 30, 8, 5), want: "8:05 AM" },
    { name: "yesterday evening across the change", t: at(2026, 3, 29, 23, 30), want: "Yesterday" },
    { name: "just after midnight two days ago", t: at(2026, 3, 28, 0, 10), want: "Saturday" },
    { name: "six days ago", t: at(2026, 3, 24), want: "Tuesday" },
    { name: "seven days ago", t: at(2026, 3, 23), want: "3/23/2026" },
    { name: "tomorrow", t: at(2026, 3, 31), want: "Tuesday" },
  ];
  for (const c of cases) it(c.name, () => expect(relativeDayLabel(c.t, now, L)).toBe(c.want));

  it("yesterday also after the autumn change", () => {
    expect(relativeDayLabel(at(2026, 10, 25, 0, 30), at(2026, 10, 26, 0, 15), L)).toBe("Yesterday");
  });
});

describe("dateLabel and formatNextRun", () => {
  const now = at(2026, 5, 14, 10);
  it("shows the time alone today, the short date before it otherwise", () => {
    expect(dateLabel(at(2026, 5, 14, 9, 7), now, L)).toBe("9:07 AM");
    expect(dateLabel(at(2026, 5, 12, 18, 0), now, L)).toBe("Tue, May 12, 6:00 PM");
  });
  it("next runs read today or the short weekday, also far ahead", () => {
    expect(formatNextRun(at(2026, 5, 14, 17, 30), now, L)).toBe("today 5:30 PM");
    expect(formatNextRun(at(2026, 5, 15, 8, 0), now, L)).toBe("Fri 8:00 AM");
    expect(formatNextRun(at(2026, 5, 29, 8, 0), now, L)).toBe("Fri 8:00 AM");
  });
});

describe("describeSchedule", () => {
  const cases: { name: string; s: Parameters<typeof describeSchedule>[0]; want: string }[] = [
    { name: "an hour", s: { kind: "interval", minutes: 60 }, want: "Every hour" },
    { name: "two hours", s: { kind: "interval", minutes: 120 }, want: "Every 2 hours" },
    { name: "ninety minutes", s: { kind: "interval", minutes: 90 }, want: "Every 90 minutes" },
    { name: "thirty minutes", s: { kind: "interval", minutes: 30 }, want: "Every 30 minutes" },
    { name: "every day", s: { kind: "daily", time: "08:00", days: [] }, want: "Every day at 8:00 AM" },
    { name: "all seven days", s: { kind: "daily", time: "08:00", days: [6, 5, 4, 3, 2, 1, 0] }, want: "Every day at 8:00 AM" },
    { name: "weekdays in any order", s: { kind: "daily", time: "07:30", days: [5, 4, 3, 2, 1, 1] }, want: "Weekdays at 7:30 AM" },
    { name: "weekends", s: { kind: "daily", time: "18:00", days: [6, 0] }, want: "Weekends at 6:00 PM" },
    { name: "some days", s: { kind: "daily", time: "09:15", days: [5, 1, 3] }, want: "Mon, Wed, Fri at 9:15 AM" },
    { name: "a broken time", s: { kind: "daily", time: "x:y", days: [] }, want: "Every day at 12:00 AM" },
  ];
  for (const c of cases) it(c.name, () => expect(describeSchedule(c.s, L)).toBe(c.want));
});
