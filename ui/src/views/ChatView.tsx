// The open conversation: header with roster and trust badge, the trust banner, the message list
// (re-read every 3 s while shown) and the composer. Also the trust table, TrustBadge and canSend,
// which the conversation settings share.
import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { backend } from "../backend";
import { formatDay, formatFull, formatTime, UNKNOWN_TIME } from "../format";
import { mergeMessages, WINDOW } from "../messages";
import { canSend, TRUST } from "../trust";
import type { ConversationDto, MemberDto, MessageDto } from "../types";
import { initials } from "./Logo";

export const REREAD_MS = 3_000;
const LOAD_MORE_PX = 400;

export { canSend, TRUST };

export function TrustBadge(props: { trust: string }) {
  const row = TRUST[props.trust] ?? TRUST.degraded;
  return (
    <span className={`badge ${row.cls}`} title={row.hint}>
      <span className="dot" />
      {row.label}
    </span>
  );
}

export interface PendingEntry {
  tmp: string;
  n: -1;
  direction: "out";
  text: string;
  kind?: undefined;
  ts: number;
  recvTs?: undefined;
  delivered: false;
}

type Entry = MessageDto | PendingEntry;

interface Joins {
  label: string;
  onJoinGroup: (link: string, label: string) => void;
  onJoinChannel: (link: string, spaceId: string, spaceName: string, label: string) => void;
}

function SentTime(props: { ts: number }) {
  return <span title={`Sent ${formatFull(props.ts)}`}>{formatTime(props.ts)}</span>;
}

// When this device got an incoming entry; nothing for 0 (not received, or not known).
function ReceivedTime(props: { ts: number }) {
  if (props.ts === 0) return null;
  return (
    <span className="recv" title={`Received ${formatFull(props.ts)}`}>
      {" · recd "}
      {formatTime(props.ts)}
    </span>
  );
}

// Peers' names one after another, each drawn apart: a bidi control in one cannot reorder the
// others or the text around them.
function Names(props: { names: readonly { key: string; name: string }[] }) {
  return (
    <>
      {props.names.map((m, i) => (
        <Fragment key={m.key}>
          {i > 0 && ", "}
          <bdi>{m.name}</bdi>
        </Fragment>
      ))}
    </>
  );
}

const MessageRow = memo(function MessageRow(props: {
  entry: Entry;
  day: string | null;
  group: boolean;
  joins: React.RefObject<Joins>;
}) {
  const { entry: m, day } = props;
  const sep = day !== null ? <div className="day-sep">{day}</div> : null;
  const side = m.direction === "out" ? "msg me" : "msg them";
  const kind = m.kind ?? "text";

  if (kind === "system") {
    return (
      <>
        {sep}
        <div className="sys-line"><bdi>{m.text}</bdi></div>
      </>
    );
  }

  if (kind === "group_invite" || kind === "space_channel_invite") {
    const dto = m as MessageDto;
    const incoming = dto.direction === "in" && dto.inviteLink !== undefined;
    let join: (() => void) | null = null;
    if (incoming && kind === "group_invite") {
      join = () => props.joins.current!.onJoinGroup(dto.inviteLink!, props.joins.current!.label);
    } else if (incoming && dto.spaceId !== undefined) {
      join = () =>
        props.joins.current!.onJoinChannel(
          dto.inviteLink!,
          dto.spaceId!,
          dto.spaceName ?? "space",
          props.joins.current!.label,
        );
    }
    return (
      <>
        {sep}
        <div className={side}>
          <div className="bubble invite-card">
            <span><bdi>{m.text}</bdi></span>
            {join && <button className="primary" onClick={join}>Join</button>}
          </div>
          <div className="msg-time">
            <SentTime ts={m.ts} />
            {/* A card's own time may be one no date can show; when it is, the time it came
                tells the user when it is from, as for a text. */}
            {dto.direction === "in" && formatTime(dto.ts) === UNKNOWN_TIME && <ReceivedTime ts={dto.recvTs} />}
          </div>
        </div>
      </>
    );
  }

  const dto = m as MessageDto;
  const unsupported = kind.startsWith("unsupported");
  return (
    <>
      {sep}
      <div className={side}>
        {props.group && dto.direction === "in" && dto.sender !== undefined && (
          <div className="msg-sender"><bdi>{dto.sender}</bdi></div>
        )}
        <div className={unsupported ? "bubble unsupported" : "bubble"}><bdi>{m.text}</bdi></div>
        <div className="msg-time">
          <SentTime ts={m.ts} />
          {m.direction === "out" ? (
            m.delivered ? (
              <span className="tick" title="Delivered to recipient">✓✓</span>
            ) : (
              <span className="tick" title="Sent">✓</span>
            )
          ) : (
            <ReceivedTime ts={dto.recvTs} />
          )}
        </div>
      </div>
    </>
  );
});

// Day texts of a message list, cached per entry object: unchanged entries keep their objects.
const dayCache = new WeakMap<object, string>();
function dayOf(e: Entry): string {
  let d = dayCache.get(e);
  if (d === undefined) {
    d = formatDay(e.ts);
    dayCache.set(e, d);
  }
  return d;
}

// One distinct key per entry. A message's `n` is no identity: incoming and outgoing messages
// count apart, and invitations and mirrored copies carry times or 0, so two entries may share
// it. Equal keys make React keep rows of an earlier list beside the new ones. The key is the
// direction and `n`, and for every further entry with both the same, its rank among them; the
// whole list is keyed (not only the rendered part), so an entry keeps its key as entries are
// added after it.
export function entryKeys(entries: readonly Entry[]): string[] {
  const seen = new Map<string, number>();
  return entries.map((e) => {
    if ("tmp" in e) return e.tmp;
    const base = `${e.direction}:${e.n}`;
    const rank = seen.get(base) ?? 0;
    seen.set(base, rank + 1);
    return rank === 0 ? base : `${base}#${rank}`;
  });
}

// Renders the entries from `start` on; the separator logic still looks at the entry before.
const MessageList = memo(function MessageList(props: {
  entries: Entry[];
  start: number;
  group: boolean;
  joins: React.RefObject<Joins>;
}) {
  const { entries, start } = props;
  const keys = entryKeys(entries);
  let prevDay: string | null = start > 0 ? dayOf(entries[start - 1]) : null;
  const rows = [];
  for (let i = start; i < entries.length; i++) {
    const e = entries[i];
    const day = dayOf(e);
    const sep = day !== prevDay ? day : null;
    prevDay = day;
    rows.push(<MessageRow key={keys[i]} entry={e} day={sep} group={props.group} joins={props.joins} />);
  }
  return <>{rows}</>;
});

export interface ChatViewProps {
  convo: ConversationDto;
  onVerify: () => void;
  onRekey: () => void;
  onOpenSettings: () => void;
  onJoinGroup: (link: string, label: string) => void;
  onJoinChannel: (link: string, spaceId: string, spaceName: string, label: string) => void;
}

// The messages and pending entries shown, with the conversation they belong to: what was read
// for another conversation is never drawn under this one's header.
interface Shown<T> {
  id: string;
  list: T[];
}

// The rendered part of a long list: entries before `hidden` stay out of the page until the user
// scrolls up. It is fixed when the first answer for a conversation arrives and only shrinks, so
// that arriving messages add rows at the end instead of moving the window over the list.
function firstShown(length: number): number {
  return Math.max(0, length - WINDOW);
}

// How close to the end of the list counts as being at the end.
const AT_END_PX = 24;

export function ChatView(props: ChatViewProps) {
  const { convo } = props;
  const [shownMessages, setShownMessages] = useState<Shown<MessageDto> & { hidden: number }>({
    id: convo.id,
    list: [],
    hidden: -1,
  });
  const [shownPending, setShownPending] = useState<Shown<PendingEntry>>({ id: convo.id, list: [] });
  const [text, setText] = useState("");
  const [rosterOpen, setRosterOpen] = useState(false);
  // The roster as group_members last answered it, with the conversation it belongs to: an
  // answer for the conversation shown before never stands under this one's name.
  const [shownMembers, setShownMembers] = useState<Shown<MemberDto> | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // The list's height before more entries came in above, to keep the view where it was.
  const heightBefore = useRef<number | null>(null);
  // Whether the list was scrolled to its end when last looked at: a list that gets shorter
  // (a banner or a taller composer above or below it) then stays at its end.
  const atEnd = useRef(true);
  // Set while a smooth scroll to the end that the page started is under way: the scroll events
  // on its way down must not count as the user leaving the end, or a list that gets shorter
  // meanwhile would stop short of it. Cleared at the end, or by the user's own wheel or touch.
  const following = useRef(false);
  // Set by an own send and held until the user scrolls: whatever changes the list's height
  // meanwhile (the stored message replacing the pending one, a message arriving, a row laid out
  // late, a font or a line break settling) takes the view back to the end, so the sent message
  // stays in sight however late the page gets to lay it out.
  const pinned = useRef(false);
  const rowsObserver = useRef<ResizeObserver | null>(null);
  // Where the list stood at the last scroll event.
  const lastTop = useRef(0);

  const shownId = useRef(convo.id);
  shownId.current = convo.id;
  const messages = shownMessages.id === convo.id ? shownMessages.list : [];
  const pending = shownPending.id === convo.id ? shownPending.list : [];
  const messagesRef = useRef<MessageDto[]>(messages);
  messagesRef.current = messages;
  const endRef = useRef<HTMLDivElement>(null);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const joins = useRef<Joins>({ label: convo.name, onJoinGroup: props.onJoinGroup, onJoinChannel: props.onJoinChannel });
  joins.current = { label: convo.name, onJoinGroup: props.onJoinGroup, onJoinChannel: props.onJoinChannel };
  // Texts whose send failed while another conversation was shown, back in the composer on return.
  const unsent = useRef(new Map<string, string>());

  // A scroll to the end asked for along with a change of the list: it runs on the frame after the
  // change has been rendered, so that it reaches the new entries and not the list before them.
  const scrollWanted = useRef<ScrollBehavior | null>(null);
  const [, setScrollAsks] = useState(0);
  const scrollToEnd = useCallback((behavior: ScrollBehavior) => {
    scrollWanted.current = behavior;
    setScrollAsks((n) => n + 1);
  }, []);
  useEffect(() => {
    const behavior = scrollWanted.current;
    if (behavior === null) return;
    scrollWanted.current = null;
    requestAnimationFrame(() => {
      atEnd.current = true;
      following.current = behavior === "smooth";
      endRef.current?.scrollIntoView({ behavior, block: "end" });
    });
  });

  const restoreText = useCallback((failed: string) => {
    setText((current) => (current.trim() === "" ? failed : `${failed}\n${current}`));
  }, []);

  // An answer of get_messages for `id`: it replaces the list when `id` is still shown.
  const apply = useCallback((id: string, list: MessageDto[]) => {
    if (shownId.current !== id) return;
    setShownMessages((shown) => {
      if (shown.id !== id) return { id, list, hidden: firstShown(list.length) };
      const merged = mergeMessages(shown.list, list);
      const hidden = shown.hidden < 0 ? firstShown(list.length) : Math.min(shown.hidden, firstShown(list.length));
      return merged === shown.list && hidden === shown.hidden ? shown : { id, list: merged, hidden };
    });
  }, []);

  // Opening a conversation, and again whenever another one is given.
  useEffect(() => {
    const id = convo.id;
    let live = true;
    setRosterOpen(false);
    atEnd.current = true;
    pinned.current = false;
    heightBefore.current = null;
    setShownMessages((shown) => (shown.id === id ? shown : { id, list: [], hidden: -1 }));
    backend.groupMembers(id).then(
      (list) => {
        if (live && shownId.current === id) setShownMembers({ id, list });
      },
      () => {},
    );
    setShownPending({ id, list: [] });
    const waiting = unsent.current.get(id);
    if (waiting !== undefined) {
      unsent.current.delete(id);
      restoreText(waiting);
    }
    backend.getMessages(id).then(
      (list) => {
        if (!live) return;
        apply(id, list);
        scrollToEnd("instant");
      },
      () => {},
    );
    const timer = setInterval(() => {
      backend.getMessages(id).then(
        (list) => {
          if (!live) return;
          if (list.length > messagesRef.current.length) scrollToEnd("smooth");
          apply(id, list);
        },
        () => {},
      );
    }, REREAD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [convo.id, scrollToEnd, restoreText, apply]);

  // A list that gets shorter while at its end (the trust banner shows, the composer grows) is
  // scrolled back to its end, so that the last message stays in sight.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let height = list.clientHeight;
    const observer = new ResizeObserver(() => {
      // At its end before it shrank, measured against the old height: no scroll event need have
      // told so (a scroll to where the list already stood sends none).
      const wasAtEnd = list.scrollHeight - list.scrollTop - height <= AT_END_PX;
      if (list.clientHeight < height && (atEnd.current || wasAtEnd)) {
        following.current = false;
        list.scrollTop = list.scrollHeight;
      }
      height = list.clientHeight;
    });
    observer.observe(list);
    return () => observer.disconnect();
  }, []);

  // While pinned, a row that is added or changes height brings the end back into view. Every
  // row is watched (observing one anew reports its size once, which covers rows just added).
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let observer = rowsObserver.current;
    if (observer === null) {
      observer = new ResizeObserver(() => {
        if (!pinned.current) return;
        const at = listRef.current;
        if (at && at.scrollHeight - at.scrollTop - at.clientHeight <= 1) return;
        atEnd.current = true;
        following.current = true;
        endRef.current?.scrollIntoView({ behavior: "smooth", block: "end" });
      });
      rowsObserver.current = observer;
    }
    observer.disconnect();
    for (const row of Array.from(list.children)) observer.observe(row);
  });
  useEffect(
    () => () => {
      rowsObserver.current?.disconnect();
      rowsObserver.current = null;
    },
    [],
  );

  // The user takes over the list: nothing pulls it back to the end until the next own send.
  const letGo = () => {
    following.current = false;
    pinned.current = false;
  };

  // The composer grows with its text up to 150px.
  useLayoutEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${Math.min(area.scrollHeight, 150)}px`;
  }, [text]);

  const sendable = canSend(convo.trust);

  const send = async () => {
    const body = text.trim();
    if (body === "" || !sendable) return;
    const id = convo.id;
    setText("");
    const entry: PendingEntry = {
      tmp: `tmp-${Date.now()}-${Math.random()}`,
      n: -1,
      direction: "out",
      text: body,
      ts: Date.now(),
      delivered: false,
    };
    const drop = () =>
      setShownPending((shown) => (shown.id === id ? { id, list: shown.list.filter((p) => p !== entry) } : shown));
    setShownPending((shown) => (shown.id === id ? { id, list: [...shown.list, entry] } : shown));
    pinned.current = true;
    scrollToEnd("smooth");
    const sentOf = (list: MessageDto[]) => list.filter((m) => m.direction === "out" && m.text === body).length;
    const sentBefore = sentOf(messagesRef.current);
    try {
      await backend.sendMessage(id, body);
    } catch {
      drop();
      // A send whose post did not go through may still be in the chat: the native side keeps it,
      // not delivered, and posts it again by itself. Then it shows there, and the composer stays
      // empty, since sending the text once more would deliver it twice.
      let kept = false;
      try {
        const list = await backend.getMessages(id);
        kept = sentOf(list) > sentBefore;
        if (kept) apply(id, list);
      } catch {
        kept = false;
      }
      if (kept) return;
      // Otherwise the text is kept: back in the composer, or held until this conversation shows again.
      if (shownId.current === id) restoreText(body);
      else unsent.current.set(id, body);
      return;
    }
    try {
      apply(id, await backend.getMessages(id));
    } finally {
      drop();
    }
  };

  // Until group_members answers for this conversation, the names its list entry carries.
  const roster: Array<{ key: string; name: string }> =
    shownMembers !== null && shownMembers.id === convo.id
      ? shownMembers.list.map((m) => ({ key: m.id, name: m.name }))
      : convo.members.map((name, i) => ({ key: `${i}:${name}`, name }));

  const trust = TRUST[convo.trust] ?? TRUST.degraded;
  const entries: Entry[] = pending.length === 0 ? messages : [...messages, ...pending];
  const hidden = shownMessages.id === convo.id ? Math.max(0, shownMessages.hidden) : 0;
  const start = Math.min(hidden, entries.length);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (list && heightBefore.current !== null) {
      list.scrollTop += list.scrollHeight - heightBefore.current;
      heightBefore.current = null;
    }
  }, [start]);

  // A smooth scroll that ended short of the end (cut off by a change of the list on its way)
  // is finished at once while pinned.
  const onScrollEnd = () => {
    const list = listRef.current;
    if (!list || !pinned.current) return;
    if (list.scrollHeight - list.scrollTop - list.clientHeight > 1) list.scrollTop = list.scrollHeight;
  };

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    const end = list.scrollHeight - list.scrollTop - list.clientHeight <= AT_END_PX;
    // The page itself only ever scrolls down; a move up that leaves the end is the user's, by
    // whatever means (a key, the scroll bar, a script of an assistive tool).
    if (!end && list.scrollTop < lastTop.current - 1) letGo();
    lastTop.current = list.scrollTop;
    if (end) following.current = false;
    atEnd.current = end || following.current;
    if (start === 0 || heightBefore.current !== null) return;
    if (list.scrollTop < LOAD_MORE_PX) {
      heightBefore.current = list.scrollHeight;
      const id = convo.id;
      setShownMessages((shown) =>
        shown.id === id ? { ...shown, hidden: Math.max(0, shown.hidden - WINDOW) } : shown,
      );
    }
  };

  return (
    <div className="main">
      <div className="main-header">
        <div className="avatar">{initials(convo.name)}</div>
        <div className="who-block">
          <div className="who"><bdi>{convo.name}</bdi></div>
          {convo.isGroup && (
            <button className="who-sub who-sub-btn" title="Members" onClick={() => setRosterOpen(!rosterOpen)}>
              {roster.length === 0 ? "just you" : <Names names={roster} />} ▾
            </button>
          )}
          {convo.isGroup && rosterOpen && (
            <div className="roster-pop">
              <div className="roster-pop-title">{roster.length + 1} members</div>
              <div className="roster-pop-row">you</div>
              {roster.map((m) => (
                <div key={m.key} className="roster-pop-row"><bdi>{m.name}</bdi></div>
              ))}
            </div>
          )}
        </div>
        <div className="spacer" />
        <TrustBadge trust={convo.trust} />
        <button className="ghost" title="Settings for this conversation" onClick={props.onOpenSettings}>⚙</button>
      </div>
      {convo.trust === "encrypted-unverified" && (
        <div className={`banner ${trust.cls}`}>
          <span>Encrypted, but not yet verified.</span>
          <button className="ghost" onClick={props.onVerify}>Compare safety number →</button>
        </div>
      )}
      {(convo.trust === "degraded" || convo.trust === "rekey-required") && (
        <div className="banner degraded">
          <span>Session degraded — sending is paused for safety.</span>
          <button className="ghost" onClick={props.onRekey}>Re-establish session →</button>
        </div>
      )}
      <div
        className="messages"
        ref={listRef}
        onScroll={onScroll}
        onScrollEnd={onScrollEnd}
        onWheel={letGo}
        onTouchStart={letGo}
        onKeyDown={(e) => {
          if (["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "].includes(e.key)) letGo();
        }}
        onMouseDown={(e) => {
          // A press on the list itself, not on a row: its scroll bar.
          if (e.target === e.currentTarget) letGo();
        }}
      >
        <MessageList entries={entries} start={start} group={convo.isGroup} joins={joins} />
        <div className="messages-end" ref={endRef} />
      </div>
      <div className="composer">
        <textarea
          ref={areaRef}
          rows={1}
          value={text}
          disabled={!sendable}
          placeholder={sendable ? "Message…" : "Sending paused — re-establish the session"}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button className="primary" disabled={!sendable || text.trim() === ""} onClick={() => void send()}>
          Send
        </button>
      </div>
    </div>
  );
}
