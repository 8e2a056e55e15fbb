import { describe, expect, it } from "vitest";
import { chatFor, chipKey, effectiveNames, type ChipState } from "./invites";
import type { ConversationDto } from "./types";

describe("a chip box", () => {
  it("stands for its chips, then the typed text when it is not blank", () => {
    const cases: Array<[ChipState, string[]]> = [
      [{ chips: [], text: "" }, []],
      [{ chips: [], text: "   " }, []],
      [{ chips: [], text: "  dave " }, ["dave"]],
      [{ chips: ["ann"], text: "bo" }, ["ann", "bo"]],
      [{ chips: ["ann", "ann"], text: " " }, ["ann", "ann"]],
    ];
    for (const [box, names] of cases) expect(effectiveNames(box), JSON.stringify(box)).toEqual(names);
  });

  it("commits a chip at Enter or a comma, keeps blanks in the input, and takes the last chip back at Backspace", () => {
    const cases: Array<{ box: ChipState; key: string; after: ChipState | null; suppress?: boolean }> = [
      { box: { chips: [], text: " dave " }, key: "Enter", after: { chips: ["dave"], text: "" }, suppress: true },
      { box: { chips: ["a"], text: "b" }, key: ",", after: { chips: ["a", "b"], text: "" }, suppress: true },
      { box: { chips: ["a"], text: "   " }, key: "Enter", after: { chips: ["a"], text: "   " }, suppress: true },
      { box: { chips: [], text: "" }, key: ",", after: { chips: [], text: "" }, suppress: true },
      { box: { chips: ["a", "b"], text: "" }, key: "Backspace", after: { chips: ["a"], text: "" }, suppress: false },
      { box: { chips: ["a"], text: "x" }, key: "Backspace", after: null },
      { box: { chips: [], text: "" }, key: "Backspace", after: null },
      { box: { chips: [], text: "d" }, key: "a", after: null },
    ];
    for (const c of cases) {
      const got = chipKey(c.box, c.key);
      const what = `${c.key} on ${JSON.stringify(c.box)}`;
      if (c.after === null) {
        expect(got, what).toBeNull();
      } else {
        expect(got?.box, what).toEqual(c.after);
        expect(got?.suppress, what).toBe(c.suppress);
      }
    }
  });
});

function convo(name: string, isGroup: boolean, id = name + (isGroup ? "-group" : "")): ConversationDto {
  return {
    id, name, isGroup, members: [], trust: "encrypted-unverified", lastPreview: "", unread: 0, maxSeats: 2, lastTs: 0,
  };
}

describe("the chat a group ticket is sent into", () => {
  const list = [
    convo("dave", false),
    convo("Crew", true),
    convo("Sam", false, "sam-1"),
    convo("sam", false, "sam-2"),
    convo("Pat", true),
    convo("pat", false),
  ];
  const cases: Array<[string, string | null]> = [
    ["Dave", "dave"], // compared in lower case
    ["Crew", null], // only a group has the name
    ["Sam", null], // two people share it: no one gets the ticket by list order
    ["Pat", "pat"], // the group of the same name does not count
    ["Nobody", null],
  ];
  for (const [label, id] of cases) {
    it(`for a ticket labelled ${label}`, () => {
      expect(chatFor(list, label)?.id ?? null).toBe(id);
    });
  }
});
