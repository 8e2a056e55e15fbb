// The chat's time formats, in the user's locale and local time zone, given ms since the epoch.
// The formatters are made once: the message list formats every entry on each render.

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "long", month: "short", day: "numeric" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "medium" });

// The time of day, two-digit hour and minute.
export function formatTime(ms: number): string {
  return timeFormat.format(ms);
}

// The day separators: weekday written out, month abbreviated, day number.
export function formatDay(ms: number): string {
  return dayFormat.format(ms);
}

// The tooltips: full date and the time with seconds.
export function formatFull(ms: number): string {
  return fullFormat.format(ms);
}
