// The chat's time formats, in the user's locale and local time zone, given ms since the epoch.
// The formatters are made once: the message list formats every entry on each render.
//
// Times come from peers as they were sent: any unsigned 64-bit number, which JSON hands the page
// rounded to a double. A date holds only ±8.64e15 ms around the epoch, and the formatters throw
// outside it, so such a time shows as a fixed text instead.

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "long", month: "short", day: "numeric" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "medium" });

// The largest distance from the epoch that a date can show.
const MAX_DATE_MS = 8.64e15;

export const UNKNOWN_TIME = "--:--";
export const UNKNOWN_DAY = "Unknown date";
export const UNKNOWN_FULL = "at an unknown time";

function format(f: Intl.DateTimeFormat, ms: number, fallback: string): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || Math.abs(ms) > MAX_DATE_MS) return fallback;
  try {
    return f.format(ms);
  } catch {
    return fallback;
  }
}

// The time of day, two-digit hour and minute.
export function formatTime(ms: number): string {
  return format(timeFormat, ms, UNKNOWN_TIME);
}

// The day separators: weekday written out, month abbreviated, day number.
export function formatDay(ms: number): string {
  return format(dayFormat, ms, UNKNOWN_DAY);
}

// The tooltips: full date and the time with seconds.
export function formatFull(ms: number): string {
  return format(fullFormat, ms, UNKNOWN_FULL);
}
