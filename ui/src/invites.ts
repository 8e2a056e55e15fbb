// The New view's pure rules: what a chip box's keys do, the names it stands for, and which chat a
// group ticket may be sent into. The view (views/NewView.tsx) calls these on every key and render.
import type { ConversationDto } from "./types";

export interface ChipState {
  chips: string[];
  text: string;
}

// The names a chip box stands for: its chips in order, then the typed text when it is not blank.
export function effectiveNames(box: ChipState): string[] {
  const typed = box.text.trim();
  return typed === "" ? [...box.chips] : [...box.chips, typed];
}

// A key pressed in the chip input. Answers the box after the key and whether the key's own action
// must be suppressed, or null when the key is left to the input.
export function chipKey(box: ChipState, key: string): { box: ChipState; suppress: boolean } | null {
  if (key === "Enter" || key === ",") {
    const typed = box.text.trim();
    if (typed === "") return { box, suppress: true };
    return { box: { chips: [...box.chips, typed], text: "" }, suppress: true };
  }
  if (key === "Backspace" && box.text === "" && box.chips.length > 0) {
    return { box: { chips: box.chips.slice(0, -1), text: "" }, suppress: false };
  }
  return null;
}

// The one-to-one chat a group ticket for `label` goes into, or null. A ticket lets whoever holds it
// join the group, so it is offered for sending only when the name points at exactly one person:
// two contacts sharing a name would otherwise leave the choice to list order.
export function chatFor(conversations: readonly ConversationDto[], label: string): ConversationDto | null {
  const wanted = label.toLowerCase();
  const matches = conversations.filter((c) => !c.isGroup && c.name.toLowerCase() === wanted);
  return matches.length === 1 ? matches[0] : null;
}
