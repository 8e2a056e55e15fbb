// The left column: logo and title, "+ New", the conversations outside spaces, one group per
// space with its channels, and the footer with the nickname and "Settings".
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import type { ConversationDto, SpaceDto } from "../types";
import { Logo, initials } from "./Logo";

export interface SidebarProps {
  conversations: ConversationDto[];
  spaces: SpaceDto[];
  activeId: string | null;
  settingsActive: boolean;
  nickname: string;
  onSelect: (id: string) => void;
  onNew: () => void;
  onSettings: () => void;
  onOpenSpaceSettings: (spaceId: string) => void;
  onChannelsChanged: () => void;
  onRenamed: () => void;
}

export function Sidebar(props: SidebarProps) {
  // One pass keeps the native side's order (most recent first) at the top and in every space.
  const top: ConversationDto[] = [];
  const bySpace = new Map<string, ConversationDto[]>();
  for (const c of props.conversations) {
    if (c.spaceId === undefined) {
      top.push(c);
    } else {
      const list = bySpace.get(c.spaceId) ?? [];
      list.push(c);
      bySpace.set(c.spaceId, list);
    }
  }
  const nickname = props.nickname || "me";

  return (
    <aside className="sidebar">
      <div className="sidebar-header">
        <Logo size={52} />
        <div className="sidebar-title">
          Zelk<span style={{ color: "var(--accent)" }}>ora</span>
        </div>
      </div>
      <div className="sidebar-actions">
        <button className="primary" onClick={props.onNew}>+ New</button>
      </div>
      <div className="convo-list">
        {top.map((c) =>
          c.isGroup ? (
            <ConversationRow key={c.id} convo={c} active={c.id === props.activeId} onSelect={props.onSelect} />
          ) : (
            <DirectRow
              key={c.id}
              convo={c}
              active={c.id === props.activeId}
              onSelect={props.onSelect}
              onRenamed={props.onRenamed}
            />
          ),
        )}
        {props.spaces.map((s) => (
          <SpaceGroup
            key={s.id}
            space={s}
            channels={bySpace.get(s.id) ?? []}
            activeId={props.activeId}
            onSelect={props.onSelect}
            onOpenSettings={props.onOpenSpaceSettings}
            onChannelsChanged={props.onChannelsChanged}
          />
        ))}
        {props.conversations.length === 0 && (
          <div className="muted" style={{ fontSize: 13, padding: 12 }}>
            No conversations yet. Start one with “New”.
          </div>
        )}
      </div>
      <div className="sidebar-footer">
        <div className="avatar" style={{ width: 28, height: 28, fontSize: 11 }}>{initials(nickname)}</div>
        <div className="muted spacer" style={{ fontSize: 13 }}><bdi>{nickname}</bdi></div>
        <button className={props.settingsActive ? "ghost active" : "ghost"} onClick={props.onSettings}>
          Settings
        </button>
      </div>
    </aside>
  );
}

export function ConversationRow(props: {
  convo: ConversationDto;
  active: boolean;
  onSelect: (id: string) => void;
  hash?: boolean;
}) {
  const { convo, active } = props;
  return (
    <div className={active ? "convo active" : "convo"} onClick={() => props.onSelect(convo.id)}>
      <div className="avatar">{initials(convo.name)}</div>
      <div className="convo-text">
        <div className="convo-name">
          {props.hash && <span className="convo-hash">#</span>}
          <bdi>{convo.name}</bdi>
        </div>
        <div className="convo-sub"><bdi>{convo.lastPreview || "no messages yet"}</bdi></div>
      </div>
      {convo.unread > 0 && !active && (
        <span className="pill" title={`${convo.unread} unread message${convo.unread > 1 ? "s" : ""}`}>
          {convo.unread}
        </span>
      )}
    </div>
  );
}

// Focuses the rename field when it appears.
function useFocus<T extends HTMLElement>(on: boolean) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (on) ref.current?.focus();
  }, [on]);
  return ref;
}

export function DirectRow(props: {
  convo: ConversationDto;
  active: boolean;
  onSelect: (id: string) => void;
  onRenamed: () => void;
}) {
  const { convo } = props;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(convo.name);
  const input = useFocus<HTMLInputElement>(editing);
  // Enter or Escape ends the edit; the blur that follows when the field goes away must not save again.
  const done = useRef(false);

  const save = async () => {
    if (done.current) return;
    done.current = true;
    const name = text.trim();
    setEditing(false);
    if (name === "" || name === convo.name) return;
    try {
      const members = await backend.groupMembers(convo.id);
      if (members.length === 0) return;
      await backend.renameMember(convo.id, members[0].id, name);
      props.onRenamed();
    } catch {
      // the row is back at rest with its old name
    }
  };

  if (editing) {
    return (
      <div className="channel-row channel-row-editing">
        <input
          ref={input}
          type="text"
          className="channel-rename-input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => void save()}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
            if (e.key === "Escape") {
              done.current = true;
              setEditing(false);
            }
          }}
        />
      </div>
    );
  }
  return (
    <div className="dm-row">
      <ConversationRow convo={convo} active={props.active} onSelect={props.onSelect} />
      <button
        className="channel-edit"
        title={`Rename ${convo.name}`}
        onClick={(e) => {
          e.stopPropagation();
          setText(convo.name);
          done.current = false;
          setEditing(true);
        }}
      >
        ✎
      </button>
    </div>
  );
}

export function ChannelRow(props: {
  channel: ConversationDto;
  active: boolean;
  isOwner: boolean;
  editing: boolean;
  onSelect: (id: string) => void;
  onStartRename: () => void;
  onSaveRename: (name: string) => void;
  onCancelRename: () => void;
}) {
  const { channel } = props;
  const [text, setText] = useState(channel.name);
  const input = useFocus<HTMLInputElement>(props.editing);
  // Each edit starts from the channel's current name.
  useEffect(() => {
    if (props.editing) setText(channel.name);
  }, [props.editing, channel.name]);
  const done = useRef(false);
  useEffect(() => {
    done.current = false;
  }, [props.editing]);

  const save = () => {
    if (done.current) return;
    done.current = true;
    props.onSaveRename(text.trim() || channel.name);
  };

  if (props.editing) {
    return (
      <div className="channel-row channel-row-editing">
        <input
          ref={input}
          type="text"
          className="channel-rename-input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={save}
          onKeyDown={(e) => {
            if (e.key === "Enter") save();
            if (e.key === "Escape") {
              done.current = true;
              props.onCancelRename();
            }
          }}
        />
      </div>
    );
  }
  return (
    <div className="channel-row">
      <ConversationRow convo={channel} active={props.active} onSelect={props.onSelect} hash />
      {props.isOwner && (
        <button
          className="channel-edit"
          title={`Rename #${channel.name}`}
          onClick={(e) => {
            e.stopPropagation();
            props.onStartRename();
          }}
        >
          ✎
        </button>
      )}
    </div>
  );
}

export function SpaceGroup(props: {
  space: SpaceDto;
  channels: ConversationDto[];
  activeId: string | null;
  onSelect: (id: string) => void;
  onOpenSettings: (spaceId: string) => void;
  onChannelsChanged: () => void;
}) {
  const { space } = props;
  const [open, setOpen] = useState(true);
  const [editedId, setEditedId] = useState<string | null>(null);
  const isOwner = space.myRole === "owner";

  const addChannel = async () => {
    try {
      const channel = await backend.createChannel(space.id, "new-channel");
      props.onChannelsChanged();
      setOpen(true);
      setEditedId(channel.id);
    } catch {
      // nothing changes
    }
  };

  const rename = async (id: string, name: string) => {
    setEditedId(null);
    try {
      await backend.renameChannel(id, name);
      props.onChannelsChanged();
    } catch {
      // the row is back at rest; the lists are not re-read
    }
  };

  return (
    <div className="space-group">
      <div className="space-header">
        <span className={open ? "space-chevron open" : "space-chevron"} onClick={() => setOpen(!open)}>▾</span>
        <span className="space-name" onClick={() => setOpen(!open)}><bdi>{space.name}</bdi></span>
        <span className="spacer" />
        {isOwner && (
          <button className="space-icon-btn" title="Add a channel" onClick={() => void addChannel()}>+</button>
        )}
        <button className="space-icon-btn" title={`${space.name} settings`} onClick={() => props.onOpenSettings(space.id)}>
          ⚙
        </button>
      </div>
      {open && (
        <div className="space-channels">
          {props.channels.map((c) => (
            <ChannelRow
              key={c.id}
              channel={c}
              active={c.id === props.activeId}
              isOwner={isOwner}
              editing={c.id === editedId}
              onSelect={props.onSelect}
              onStartRename={() => setEditedId(c.id)}
              onSaveRename={(name) => void rename(c.id, name)}
              onCancelRename={() => setEditedId(null)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
