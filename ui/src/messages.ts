// Keeping the chat's message list stable across re-reads: an answer that changes nothing gives
// back the list already shown, and unchanged entries keep their objects, so the view renders
// only what changed.
import type { MessageDto } from "./types";

// How many of the latest entries a chat first puts in the page, and how many more each scroll
// near the top brings in: a few screens' worth. A long chat is opened without laying out and
// painting hundreds of rows that nobody sees yet.
export const WINDOW = 50;

export function sameMessage(a: MessageDto, b: MessageDto): boolean {
  return (
    a.n === b.n &&
    a.direction === b.direction &&
    a.text === b.text &&
    a.kind === b.kind &&
    a.ts === b.ts &&
    a.recvTs === b.recvTs &&
    a.delivered === b.delivered &&
    a.inviteLink === b.inviteLink &&
    a.sender === b.sender &&
    a.spaceId === b.spaceId &&
    a.spaceName === b.spaceName
  );
}

export function mergeMessages(shown: MessageDto[], answer: MessageDto[]): MessageDto[] {
  // The common case, nothing new: compare first and allocate nothing.
  if (shown.length === answer.length) {
    let i = 0;
    while (i < answer.length && sameMessage(shown[i], answer[i])) i++;
    if (i === answer.length) return shown;
  }
  const merged = new Array<MessageDto>(answer.length);
  for (let i = 0; i < answer.length; i++) {
    const old = shown[i];
    merged[i] = old !== undefined && sameMessage(old, answer[i]) ? old : answer[i];
  }
  return merged;
}
