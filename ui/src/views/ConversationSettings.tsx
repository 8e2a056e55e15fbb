// The settings of the open conversation (one-to-one, group or channel): its trust, a channel's
// name, the members with in-place renaming and, for a channel the user owns, removal and
// invitation of space members; leaving it, and deleting a channel. Changes go back to the
// root through the callbacks; no command's error text is ever shown.
import { useEffect, useRef, useState } from "react";
import { backend } from "../backend";
import type { ConversationDto, MemberDto } from "../types";
import { TrustBadge } from "./ChatView";
import { ConfirmDialog } from "./dialogs";
import { RenameInput } from "./TextField";

const SAVED_MS = 1_500;

interface Rename {
  id: string;
  text: string;
}

// Space members who are not in the channel yet, by identity key (names may repeat).
export function eligibleForChannel(spaceMembers: readonly MemberDto[], channelMembers: readonly MemberDto[]): MemberDto[] {
  const inside = new Set(channelMembers.map((m) => m.id));
  return spaceMembers.filter((m) => !inside.has(m.id));
}

export function ConversationSettings(props: {
  convo: ConversationDto;
  onVerify: () => void;
  onRekey: () => void;
  onLeave: () => void;
  onDeleted: () => void;
  onRenamed: () => void;
}) {
  const { convo, onRenamed } = props;
  const [members, setMembers] = useState<MemberDto[]>([]);
  const [rename, setRenameState] = useState<Rename | null>(null);
  const [role, setRole] = useState<string | null>(null);
  const [channelName, setChannelName] = useState(convo.name);
  const [saved, setSaved] = useState(false);
  const [spaceMembers, setSpaceMembers] = useState<MemberDto[]>([]);
  const [chosen, setChosen] = useState("");
  const [leaveOpen, setLeaveOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [removeCandidate, setRemoveCandidate] = useState<{ id: string; name: string } | null>(null);

  const renameRef = useRef<Rename | null>(null);
  const gone = useRef(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The conversation as it is now, for answers that arrive after it changed.
  const convoId = useRef(convo.id);
  convoId.current = convo.id;

  const setRename = (r: Rename | null) => {
    renameRef.current = r;
    setRenameState(r);
  };

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      clearTimeout(savedTimer.current);
    };
  }, []);

  const readMembers = (id: string) =>
    backend.groupMembers(id).then(
      (list) => {
        if (!gone.current && convoId.current === id) setMembers(list);
      },
      () => {},
    );

  const spaceId = convo.spaceId;
  const readSpace = (sid: string) =>
    Promise.all([
      backend.listSpaces().then((list) => {
        if (!gone.current) setRole(list.find((s) => s.id === sid)?.myRole ?? null);
      }),
      backend.spaceMembers(sid).then((list) => {
        if (!gone.current) setSpaceMembers(list);
      }),
    ]);

  useEffect(() => {
    void readMembers(convo.id);
  }, [convo.id, convo.name]);

  useEffect(() => {
    setRename(null);
    setChannelName(convo.name);
  }, [convo.name]);

  useEffect(() => {
    setRole(null);
    setSpaceMembers([]);
    if (spaceId !== undefined) void readSpace(spaceId).catch(() => {});
  }, [spaceId]);

  const isChannel = spaceId !== undefined;
  const owns = isChannel && role === "owner";
  const run = (step: () => Promise<void>) => void step().catch(() => {});

  const endRename = () => {
    const r = renameRef.current;
    if (!r) return;
    setRename(null);
    const text = r.text.trim();
    if (text === "") return;
    const id = convo.id;
    run(async () => {
      await backend.renameMember(id, r.id, text);
      await readMembers(id);
      onRenamed();
    });
  };

  const saveChannelName = () =>
    run(async () => {
      const trimmed = channelName.trim();
      if (trimmed === "" || trimmed === convo.name) return;
      await backend.renameChannel(convo.id, trimmed);
      onRenamed();
      if (gone.current) return;
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_MS);
    });

  const confirmRemove = () => {
    const candidate = removeCandidate;
    setRemoveCandidate(null);
    if (!candidate) return;
    const id = convo.id;
    run(async () => {
      await backend.kickMember(id, candidate.id);
      await readMembers(id);
    });
  };

  const invite = () =>
    run(async () => {
      if (chosen === "" || spaceId === undefined) return;
      const id = convo.id;
      await backend.inviteMemberToChannel(id, chosen);
      if (gone.current) return;
      setChosen("");
      await Promise.all([readMembers(id), readSpace(spaceId)]);
    });

  const confirmDelete = () => {
    setDeleteOpen(false);
    run(async () => {
      await backend.deleteChannel(convo.id);
      props.onDeleted();
    });
  };

  const degraded = convo.trust === "degraded" || convo.trust === "rekey-required";
  const eligible = eligibleForChannel(spaceMembers, members);
  const leaveName = convo.isGroup ? `"${convo.name}"` : convo.name;

  return (
    <div className="settings-page">
      <div className="settings-header">
        <h2><bdi>{convo.name}</bdi></h2>
      </div>
      <div className="settings-body">
        <div className="settings-section">
          <label>Trust</label>
          <div className="row">
            <TrustBadge trust={convo.trust} />
            <button onClick={props.onVerify}>Compare safety number</button>
            {degraded && <button onClick={props.onRekey}>Re-establish session</button>}
          </div>
        </div>

        {isChannel && (
          <>
            <div className="settings-divider" />
            <div className="settings-section">
              <label>Channel name{owns ? "" : " (owner only)"}</label>
              <div className="row">
                <input
                  value={channelName}
                  disabled={!owns}
                  onChange={(e) => setChannelName(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") saveChannelName();
                  }}
                />
                {owns && <button className="primary" onClick={saveChannelName}>{saved ? "Saved" : "Save"}</button>}
              </div>
            </div>
          </>
        )}

        <div className="settings-divider" />
        <div className="settings-section">
          <label>Members ({members.length + 1})</label>
          <div className="stack">
            <div className="invite-item convo-member">
              <span className="muted">you</span>
            </div>
            {members.map((m) => (
              <div key={m.id} className="invite-item convo-member">
                {rename?.id === m.id ? (
                  <RenameInput
                    value={rename.text}
                    onChange={(text) => setRename({ id: m.id, text })}
                    onDone={endRename}
                    onCancel={() => setRename(null)}
                  />
                ) : (
                  <>
                    <span className="member-name"><bdi>{m.name}</bdi></span>
                    <button className="who-edit" title={`Rename ${m.name}`} onClick={() => setRename({ id: m.id, text: m.name })}>
                      ✎
                    </button>
                  </>
                )}
                <div className="spacer" />
                {owns && (
                  <button className="who-edit" title={`Remove ${m.name}`} onClick={() => setRemoveCandidate({ id: m.id, name: m.name })}>
                    ⛔
                  </button>
                )}
              </div>
            ))}
          </div>
        </div>

        {owns && (
          <>
            <div className="settings-divider" />
            <div className="settings-section">
              <label>Invite to this channel</label>
              <div className="section-desc muted">
                Only existing space members are eligible — invite them to the space first if they aren't listed.
              </div>
              {eligible.length === 0 ? (
                <div className="muted">No space members left to invite here.</div>
              ) : (
                <div className="row">
                  <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
                    <option value="" disabled>pick a space member…</option>
                    {eligible.map((m) => (
                      <option key={m.id} value={m.id}>{m.name}</option>
                    ))}
                  </select>
                  <button className="primary" disabled={chosen === ""} onClick={invite}>Invite</button>
                </div>
              )}
            </div>
          </>
        )}

        <div className="settings-divider" />
        <div className="settings-section">
          <label className="danger-label">Danger zone</label>
          <div className="row">
            <button className="danger" onClick={() => setLeaveOpen(true)}>Leave</button>
            {owns && <button className="danger" onClick={() => setDeleteOpen(true)}>Delete channel</button>}
          </div>
        </div>
      </div>

      <ConfirmDialog
        open={leaveOpen}
        danger
        title={<>Leave <bdi>{leaveName}</bdi>?</>}
        body={
          <>
            This deletes it from this device and removes its keys.
            <b> Your sent messages stay with the others.</b> This can't be undone.
          </>
        }
        confirmLabel="Leave"
        onConfirm={() => {
          setLeaveOpen(false);
          props.onLeave();
        }}
        onCancel={() => setLeaveOpen(false)}
      />
      <ConfirmDialog
        open={deleteOpen}
        danger
        title={<>Delete #<bdi>{convo.name}</bdi>?</>}
        body="Every member loses access immediately. This can't be undone."
        confirmLabel="Delete"
        onConfirm={confirmDelete}
        onCancel={() => setDeleteOpen(false)}
      />
      <ConfirmDialog
        open={removeCandidate !== null}
        danger
        title={<>Remove <bdi>{removeCandidate?.name ?? ""}</bdi>?</>}
        body="They lose access to this channel immediately. This can't be undone."
        confirmLabel="Remove"
        onConfirm={confirmRemove}
        onCancel={() => setRemoveCandidate(null)}
      />
    </div>
  );
}
