// The settings of one space: its name, an invite into it, its channels and its members with
// their roles. Only the owner may change anything (the native side refuses everyone else);
// the view merely hides what the user's role does not allow. Everything is re-read after each
// of its own changes, never on a timer. No command's error text is ever shown: a step stops
// silently at the first command that fails.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import { chatFor } from "../invites";
import type { ConversationDto, MemberDto, SpaceDto } from "../types";
import { ConfirmDialog, QrModal } from "./dialogs";
import { RenameInput } from "./TextField";

const SAVED_MS = 1_500;
const COPIED_MS = 1_200;
const SENT_MS = 1_400;

export type SpaceRole = "owner" | "admin" | "member";

export function roleOf(space: SpaceDto, memberId: string): SpaceRole {
  if (memberId === space.owner) return "owner";
  if (space.admins.includes(memberId)) return "admin";
  return "member";
}

// A channel with the identity keys of its members. Membership goes by identity key: two
// members may well carry the same name.
export interface ChannelSeats {
  id: string;
  name: string;
  memberIds: readonly string[];
}

export function SpaceMemberRow(props: {
  m: MemberDto;
  role: SpaceRole;
  isOwner: boolean;
  channels: readonly ChannelSeats[];
  onSetRole: (memberId: string, promote: boolean) => void;
  onInvite: (memberId: string, channelId: string) => void;
}) {
  const { m, role, isOwner } = props;
  const [chosen, setChosen] = useState("");
  const open = props.channels.filter((c) => !c.memberIds.includes(m.id));
  return (
    <div className="invite-item space-member">
      <b><bdi>{m.name}</bdi></b>
      <span className="pill">{role}</span>
      <div className="spacer" />
      {isOwner && open.length > 0 && (
        <>
          <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
            <option value="" disabled>invite to channel…</option>
            {open.map((c) => (
              <option key={c.id} value={c.id}>#{c.name}</option>
            ))}
          </select>
          <button
            disabled={chosen === ""}
            onClick={() => {
              props.onInvite(m.id, chosen);
              setChosen("");
            }}
          >
            Invite
          </button>
        </>
      )}
      {isOwner && role !== "owner" && (
        <button onClick={() => props.onSetRole(m.id, role !== "admin")}>{role === "admin" ? "Demote" : "Promote"}</button>
      )}
    </div>
  );
}

interface Rename {
  id: string;
  text: string;
}

export function SpaceSettings(props: { spaceId: string; onOpenChannel: (id: string) => void }) {
  const { spaceId, onOpenChannel } = props;
  const [space, setSpace] = useState<SpaceDto | null>(null);
  const [channels, setChannels] = useState<ConversationDto[]>([]);
  const [seats, setSeats] = useState<Record<string, string[]>>({});
  const [members, setMembers] = useState<MemberDto[]>([]);
  const [conversations, setConversations] = useState<ConversationDto[]>([]);
  const [name, setName] = useState("");
  const [saved, setSaved] = useState(false);
  const [rename, setRenameState] = useState<Rename | null>(null);
  const [newChannel, setNewChannel] = useState("");
  const [deleteCandidate, setDeleteCandidate] = useState<{ id: string; name: string } | null>(null);
  const [inviteLabel, setInviteLabel] = useState("");
  const [inviteLink, setInviteLink] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [sent, setSent] = useState(false);
  const [qrLink, setQrLink] = useState<string | null>(null);

  // While the user edits the name field, reloads leave it alone; a successful save hands it
  // back to the stored name.
  const nameEdited = useRef(false);
  const renameRef = useRef<Rename | null>(null);
  const gone = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const setRename = (r: Rename | null) => {
    renameRef.current = r;
    setRenameState(r);
  };

  const flash = (set: (on: boolean) => void, ms: number) => {
    set(true);
    const t = setTimeout(() => {
      timers.current.delete(t);
      set(false);
    }, ms);
    timers.current.add(t);
  };

  const reload = useCallback(async () => {
    const readSpace = backend.listSpaces().then((list) => {
      if (gone.current) return;
      const found = list.find((s) => s.id === spaceId) ?? null;
      setSpace(found);
      if (found && !nameEdited.current) setName(found.name);
    });
    const readChannels = backend.spaceChannels(spaceId).then(async (list) => {
      if (gone.current) return;
      setChannels(list);
      const read = await Promise.all(
        list.map((c) =>
          backend.groupMembers(c.id).then(
            (ms) => [c.id, ms.map((x) => x.id)] as const,
            () => [c.id, [] as string[]] as const,
          ),
        ),
      );
      if (!gone.current) setSeats(Object.fromEntries(read));
    });
    const readMembers = backend.spaceMembers(spaceId).then((list) => {
      if (!gone.current) setMembers(list);
    });
    const readConversations = backend.listConversations().then((list) => {
      if (!gone.current) setConversations(list);
    });
    await Promise.all([readSpace, readChannels, readMembers, readConversations]);
  }, [spaceId]);

  useEffect(() => {
    gone.current = false;
    nameEdited.current = false;
    void reload().catch(() => {});
    const pending = timers.current;
    return () => {
      gone.current = true;
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, [reload]);

  if (!space) return <div className="screen"><span>Loading…</span></div>;

  const isOwner = space.myRole === "owner";
  const run = (step: () => Promise<void>) => void step().catch(() => {});

  const saveName = () =>
    run(async () => {
      const trimmed = name.trim();
      if (trimmed === "" || trimmed === space.name) return;
      await backend.renameSpace(spaceId, trimmed);
      nameEdited.current = false;
      await reload();
      if (!gone.current) flash(setSaved, SAVED_MS);
    });

  const createInvite = () =>
    run(async () => {
      const label = inviteLabel.trim();
      if (label === "") return;
      const link = await backend.inviteToSpace(spaceId, label);
      if (gone.current) return;
      setInviteLink(link);
    });

  // Sent only where the name points at exactly one person, as for the New view's tickets.
  const recipient = chatFor(conversations, inviteLabel.trim());

  const sendInChat = () =>
    run(async () => {
      if (!recipient || !inviteLink) return;
      await backend.sendChannelInvite(recipient.id, spaceId, inviteLink, space.name);
      if (!gone.current) flash(setSent, SENT_MS);
    });

  const copy = () =>
    run(async () => {
      if (!inviteLink) return;
      await navigator.clipboard.writeText(inviteLink);
      if (!gone.current) flash(setCopied, COPIED_MS);
    });

  const endRename = () => {
    const r = renameRef.current;
    if (!r) return;
    setRename(null);
    const text = r.text.trim();
    if (text === "") return;
    run(async () => {
      await backend.renameChannel(r.id, text);
      await reload();
    });
  };

  const addChannel = () =>
    run(async () => {
      const created = await backend.createChannel(spaceId, newChannel.trim() || "new-channel");
      if (gone.current) return;
      setNewChannel("");
      await reload();
      onOpenChannel(created.id);
    });

  const confirmDelete = () => {
    const candidate = deleteCandidate;
    setDeleteCandidate(null);
    if (!candidate) return;
    run(async () => {
      await backend.deleteChannel(candidate.id);
      await reload();
    });
  };

  const setRole = (memberId: string, promote: boolean) =>
    run(async () => {
      if (promote) await backend.promoteMember(spaceId, memberId);
      else await backend.demoteMember(spaceId, memberId);
      await reload();
    });

  const inviteToChannel = (memberId: string, channelId: string) =>
    run(async () => {
      await backend.inviteMemberToChannel(channelId, memberId);
      await reload();
    });

  const channelSeats: ChannelSeats[] = channels.map((c) => ({ id: c.id, name: c.name, memberIds: seats[c.id] ?? [] }));

  return (
    <div className="settings-page">
      <div className="settings-header">
        <h2><bdi>{space.name}</bdi></h2>
      </div>
      <div className="settings-body">
        <div className="settings-section">
          <label>Space name{isOwner ? "" : " (owner only)"}</label>
          <div className="row">
            <input
              value={name}
              disabled={!isOwner}
              onChange={(e) => {
                nameEdited.current = true;
                setName(e.target.value);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") saveName();
              }}
            />
            {isOwner && <button className="primary" onClick={saveName}>{saved ? "Saved" : "Save"}</button>}
          </div>
        </div>

        {isOwner && (
          <>
            <div className="settings-divider" />
            <div className="settings-section">
              <label>Invite to space</label>
              <div className="section-desc muted">They must join the space before they can be invited to any channel.</div>
              <div className="row">
                <input
                  placeholder="e.g. dave"
                  value={inviteLabel}
                  onChange={(e) => setInviteLabel(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") createInvite();
                  }}
                />
                <button className="primary" disabled={inviteLabel.trim() === ""} onClick={createInvite}>Create invite</button>
              </div>
              {inviteLink && (
                <div className="invite-item space-invite">
                  <b>{inviteLabel.trim()}</b>
                  <span className="invite-code">{inviteLink}</span>
                  {recipient && (
                    <button className="primary" onClick={sendInChat}>{sent ? "Sent ✓" : "Send in chat"}</button>
                  )}
                  <button onClick={copy}>{copied ? "Copied" : "Copy"}</button>
                  <button title="Show QR code" onClick={() => setQrLink(inviteLink)}>QR</button>
                </div>
              )}
            </div>
          </>
        )}

        <div className="settings-divider" />
        <div className="settings-section">
          <label>Channels</label>
          <div className="stack space-channel-list">
            {channels.map((c) =>
              rename?.id === c.id ? (
                <div key={c.id} className="invite-item space-channel">
                  <span className="convo-hash">#</span>
                  <RenameInput
                    value={rename.text}
                    onChange={(text) => setRename({ id: c.id, text })}
                    onDone={endRename}
                    onCancel={() => setRename(null)}
                  />
                </div>
              ) : (
                <div key={c.id} className="invite-item space-channel" onClick={() => onOpenChannel(c.id)}>
                  <span className="space-channel-name">
                    <span className="convo-hash">#</span>
                    <bdi>{c.name}</bdi>
                  </span>
                  <div className="spacer" />
                  {isOwner && (
                    <>
                      <button
                        className="who-edit"
                        title={`Rename #${c.name}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          setRename({ id: c.id, text: c.name });
                        }}
                      >
                        ✎
                      </button>
                      <button
                        className="who-edit"
                        title={`Delete #${c.name}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          setDeleteCandidate({ id: c.id, name: c.name });
                        }}
                      >
                        🗑
                      </button>
                    </>
                  )}
                </div>
              ),
            )}
          </div>
          {isOwner && (
            <div className="row space-add-channel">
              <input
                placeholder="new channel name"
                value={newChannel}
                onChange={(e) => setNewChannel(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") addChannel();
                }}
              />
              <button className="primary" onClick={addChannel}>+ Add channel</button>
            </div>
          )}
        </div>

        <div className="settings-divider" />
        <div className="settings-section">
          <label>Members ({members.length})</label>
          {members.length === 0 && <div className="muted">No one's joined the space yet.</div>}
          <div className="stack">
            {members.map((m) => (
              <SpaceMemberRow
                key={m.id}
                m={m}
                role={roleOf(space, m.id)}
                isOwner={isOwner}
                channels={channelSeats}
                onSetRole={setRole}
                onInvite={inviteToChannel}
              />
            ))}
          </div>
        </div>
      </div>

      <ConfirmDialog
        open={deleteCandidate !== null}
        danger
        title={<>Delete #<bdi>{deleteCandidate?.name ?? ""}</bdi>?</>}
        body="Every member loses access immediately. This can't be undone."
        confirmLabel="Delete"
        onConfirm={confirmDelete}
        onCancel={() => setDeleteCandidate(null)}
      />
      <QrModal link={qrLink ?? ""} onClose={() => setQrLink(null)} />
    </div>
  );
}
