// The open conversation: header with roster and trust badge, the trust banner, the message list
// (re-read every 3 s while shown) and the composer. Also the trust table, TrustBadge and canSend,
// which the conversation settings share.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { backend } from "../backend";
import { formatDay, formatFull, formatTime } from "../format";
import { mergeMessages } from "../messages";
import { canSend, TRUST } from "../trust";
import type { ConversationDto, MemberDto, MessageDto } from "../types";
import { initials } from "./Logo";

export const REREAD_MS = 3_000;
// Only the latest entries are in the page at first; scrolling near the top brings in more.
export const WINDOW = 150;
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
        <div className="sys-line">{m.text}</div>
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
            <span>{m.text}</span>
            {join && <button className="primary" onClick={join}>Join</button>}
          </div>
          <div className="msg-time">
            <SentTime ts={m.ts} />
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
          <div className="msg-sender">{dto.sender}</div>
        )}
        <div className={unsupported ? "bubble unsupported" : "bubble"}>{m.text}</div>
        <div className="msg-time">
          <SentTime ts={m.ts} />
          {m.direction === "out" ? (
            m.delivered ? (
              <span className="tick" title="Delivered to recipient">✓✓</span>
            ) : (
              <span className="tick" title="Sent">✓</span>
            )
          ) : (
            dto.recvTs !== 0 && (
              <span className="recv" title={`Received ${formatFull(dto.recvTs)}`}>
                {" · recd "}
                {formatTime(dto.recvTs)}
              </span>
            )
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

// Renders the entries from `start` on; the separator logic still looks at the entry before.
const MessageList = memo(function MessageList(props: {
  entries: Entry[];
  start: number;
  group: boolean;
  joins: React.RefObject<Joins>;
}) {
  const { entries, start } = props;
  let prevDay: string | null = start > 0 ? dayOf(entries[start - 1]) : null;
  const rows = [];
  for (let i = start; i < entries.length; i++) {
    const e = entries[i];
    const day = dayOf(e);
    const sep = day !== prevDay ? day : null;
    prevDay = day;
    const key = "tmp" in e ? e.tmp : `m${e.n}`;
    rows.push(<MessageRow key={key} entry={e} day={sep} group={props.group} joins={props.joins} />);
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

export function ChatView(props: ChatViewProps) {
  const { convo } = props;
  const [messages, setMessages] = useState<MessageDto[]>([]);
  const [pending, setPending] = useState<PendingEntry[]>([]);
  const [text, setText] = useState("");
  const [rosterOpen, setRosterOpen] = useState(false);
  const [members, setMembers] = useState<MemberDto[]>([]);
  const [windowSize, setWindowSize] = useState(WINDOW);
  const listRef = useRef<HTMLDivElement>(null);
  // The list's height before more entries came in above, to keep the view where it was.
  const heightBefore = useRef<number | null>(null);

  const shownId = useRef(convo.id);
  shownId.current = convo.id;
  const messagesRef = useRef<MessageDto[]>(messages);
  messagesRef.current = messages;
  const endRef = useRef<HTMLDivElement>(null);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const joins = useRef<Joins>({ label: convo.name, onJoinGroup: props.onJoinGroup, onJoinChannel: props.onJoinChannel });
  joins.current = { label: convo.name, onJoinGroup: props.onJoinGroup, onJoinChannel: props.onJoinChannel };
  // Texts whose send failed while another conversation was shown, back in the composer on return.
  const unsent = useRef(new Map<string, string>());

  const scrollToEnd = useCallback((behavior: ScrollBehavior) => {
    requestAnimationFrame(() => endRef.current?.scrollIntoView({ behavior, block: "end" }));
  }, []);

  const restoreText = useCallback((failed: string) => {
    setText((current) => (current.trim() === "" ? failed : `${failed}\n${current}`));
  }, []);

  // Opening a conversation, and again whenever another one is given.
  useEffect(() => {
    const id = convo.id;
    let live = true;
    setRosterOpen(false);
    setWindowSize(WINDOW);
    backend.groupMembers(id).then(
      (list) => {
        if (live) setMembers(list);
      },
      () => {},
    );
    setPending([]);
    const waiting = unsent.current.get(id);
    if (waiting !== undefined) {
      unsent.current.delete(id);
      restoreText(waiting);
    }
    backend.getMessages(id).then(
      (list) => {
        if (!live) return;
        setMessages((shown) => mergeMessages(shown, list));
        scrollToEnd("instant");
      },
      () => {},
    );
    const timer = setInterval(() => {
      backend.getMessages(id).then(
        (list) => {
          if (!live) return;
          if (list.length > messagesRef.current.length) scrollToEnd("smooth");
          setMessages((shown) => mergeMessages(shown, list));
        },
        () => {},
      );
    }, REREAD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [convo.id, scrollToEnd, restoreText]);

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
    setPending((list) => [...list, entry]);
    scrollToEnd("smooth");
    try {
      await backend.sendMessage(id, body);
    } catch {
      // The text is kept: back in the composer, or held until this conversation shows again.
      setPending((list) => list.filter((p) => p !== entry));
      if (shownId.current === id) restoreText(body);
      else unsent.current.set(id, body);
      return;
    }
    try {
      const list = await backend.getMessages(id);
      if (shownId.current === id) setMessages((shown) => mergeMessages(shown, list));
    } finally {
      setPending((list) => list.filter((p) => p !== entry));
    }
  };

  const trust = TRUST[convo.trust] ?? TRUST.degraded;
  const entries: Entry[] = pending.length === 0 ? messages : [...messages, ...pending];
  const start = Math.max(0, entries.length - windowSize);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (list && heightBefore.current !== null) {
      list.scrollTop += list.scrollHeight - heightBefore.current;
      heightBefore.current = null;
    }
  }, [windowSize]);

  const onScroll = () => {
    const list = listRef.current;
    if (!list || start === 0 || heightBefore.current !== null) return;
    if (list.scrollTop < LOAD_MORE_PX) {
      heightBefore.current = list.scrollHeight;
      setWindowSize((w) => w + WINDOW);
    }
  };

  return (
    <div className="main">
      <div className="main-header">
        <div className="avatar">{initials(convo.name)}</div>
        <div className="who-block">
          <div className="who">{convo.name}</div>
          {convo.isGroup && (
            <button className="who-sub who-sub-btn" title="Members" onClick={() => setRosterOpen(!rosterOpen)}>
              {members.length === 0 ? "just you" : members.map((m) => m.name).join(", ")} ▾
            </button>
          )}
          {convo.isGroup && rosterOpen && (
            <div className="roster-pop">
              <div className="roster-pop-title">{members.length + 1} members</div>
              <div className="roster-pop-row">you</div>
              {members.map((m) => (
                <div key={m.id} className="roster-pop-row">{m.name}</div>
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
      <div className="messages" ref={listRef} onScroll={onScroll}>
        <MessageList entries={entries} start={start} group={convo.isGroup} joins={joins} />
        <div ref={endRef} />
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
