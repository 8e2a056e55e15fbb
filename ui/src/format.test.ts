import { describe, expect, it } from "vitest";
import { formatDay, formatFull, formatTime, UNKNOWN_DAY, UNKNOWN_FULL, UNKNOWN_TIME } from "./format";
import { canSend, TRUST } from "./trust";
import { initials } from "./views/Logo";
import { mergeMessages } from "./messages";
import type { MessageDto } from "./types";

// Local times, so that the checks hold in any time zone the tests run in.
const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo, d, h, mi, s).getTime();

describe("time formats", () => {
  it("formatTime has a two-digit hour and minute", () => {
    const t = formatTime(at(2026, 2, 4, 9, 5));
    expect(t).toMatch(/09/);
    expect(t).toMatch(/05/);
    expect(t).not.toMatch(/:\d\d:/); // no seconds
  });

  it("formatDay names the weekday and is one text per local day", () => {
    const morning = formatDay(at(2026, 2, 4, 0, 1));
    expect(morning).toBe(formatDay(at(2026, 2, 4, 23, 59)));
    expect(morning).not.toBe(formatDay(at(2026, 2, 5, 0, 0)));
    const weekday = new Intl.DateTimeFormat(undefined, { weekday: "long" }).format(at(2026, 2, 4, 12, 0));
    expect(morning).toContain(weekday);
    expect(morning).toMatch(/\b4\b/);
  });

  it("formatFull carries the seconds and the year", () => {
    const full = formatFull(at(2026, 2, 4, 9, 5, 7));
    expect(full).toMatch(/07/);
    expect(full).toMatch(/2026/);
    expect(full).not.toBe(formatFull(at(2026, 2, 4, 9, 5, 8)));
  });

  it("a time no date can show has a fixed text in every format", () => {
    // 9e15 and 1e16 as a peer may send them, 2^64-1 as JSON hands it over, and what is no time.
    for (const ms of [9_000_000_000_000_000, 1e16, 18446744073709551615, -9e15, NaN, Infinity]) {
      expect(formatTime(ms)).toBe(UNKNOWN_TIME);
      expect(formatDay(ms)).toBe(UNKNOWN_DAY);
      expect(formatFull(ms)).toBe(UNKNOWN_FULL);
    }
    // The last time a date holds still formats.
    expect(formatFull(8.64e15)).toMatch(/275760/);
  });
});

describe("canSend and the trust table", () => {
  const cases: Array<[string, boolean, string, string]> = [
    ["encrypted-unverified", true, "unverified", "Unverified"],
    ["encrypted-verified", true, "verified", "Verified"],
    ["degraded", false, "degraded", "Degraded"],
    ["rekey-required", false, "degraded", "Re-key required"],
  ];
  it.each(cases)("%s", (trust, send, cls, label) => {
    expect(canSend(trust)).toBe(send);
    expect(TRUST[trust]).toMatchObject({ cls, label });
  });
  it("refuses anything else", () => {
    for (const t of ["", "verified", "Encrypted-verified", "unknown"]) expect(canSend(t)).toBe(false);
  });
});

describe("initials", () => {
  it.each([
    ["alex", "AL"],
    ["b", "B"],
    ["", ""],
    ["Ann Lee", "AN"],
    ["#general", "#G"],
    ["élan", "ÉL"],
    // Never half a character: emoji, sequences joined into one picture, flags, combining marks.
    ["😀 Ann", "😀 "],
    ["😀😎", "😀😎"],
    ["👩‍👩‍👧 family", "👩‍👩‍👧 "],
    ["🇩🇪x", "🇩🇪X"],
    ["👍🏽ok", "👍🏽O"],
    ["e\u0301lan", "E\u0301L"],
    ["𝒳yz", "𝒳Y"],
  ])("%s -> %s", (name, want) => expect(initials(name)).toBe(want));
});

describe("mergeMessages", () => {
  const msg = (n: number, extra: Partial<MessageDto> = {}): MessageDto => ({
    n, direction: "in", text: `m${n}`, kind: "text", ts: 1000 + n, recvTs: 2000 + n, delivered: false, ...extra,
  });

  it("gives back the shown list when nothing changed", () => {
    const shown = [msg(0), msg(1), msg(2)];
    expect(mergeMessages(shown, [msg(0), msg(1), msg(2)])).toBe(shown);
  });

  it("keeps unchanged entries and takes changed and new ones", () => {
    const shown = [msg(0), msg(1, { direction: "out", recvTs: 0 })];
    const answer = [msg(0), msg(1, { direction: "out", recvTs: 0, delivered: true }), msg(2)];
    const merged = mergeMessages(shown, answer);
    expect(merged).not.toBe(shown);
    expect(merged[0]).toBe(shown[0]);
    expect(merged[1]).toBe(answer[1]);
    expect(merged[2]).toBe(answer[2]);
  });

  it("notices a changed optional field and a shorter list", () => {
    const shown = [msg(0, { sender: "Ann" }), msg(1)];
    expect(mergeMessages(shown, [msg(0, { sender: "Bo" }), msg(1)])[0].sender).toBe("Bo");
    expect(mergeMessages(shown, [shown[0]])).toEqual([shown[0]]);
    expect(mergeMessages(shown, [])).toEqual([]);
  });
});
