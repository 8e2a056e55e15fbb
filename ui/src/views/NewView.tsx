// The New view: invite one person or several (a group with one ticket each), create a space with
// its first channel and its tickets, or redeem a link someone gave. Its state lives only while it
// is shown; it reports the conversation to open through onOpened. No command's failure is shown:
// each step stops at the first command that fails.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { backend } from "../backend";
import { chatFor, chipKey, effectiveNames, type ChipState } from "../invites";
import type { ConversationDto, InviteDto } from "../types";
import { daysLeft, QrModal } from "./dialogs";
import { TextField } from "./TextField";

type Tab = "invite" | "space" | "redeem";

interface Ticket {
  label: string;
  link: string;
}

const TABS: Array<[Tab, string]> = [
  ["invite", "Invite someone"],
  ["space", "New space"],
  ["redeem", "Enter an invite"],
];

const COPIED_MS = 1_200;
const SENT_MS = 1_400;

// A confirmation shown on one button at a time, cleared after `ms`; a newer one replaces it.
function useFlash(ms: number): [string | null, (key: string) => void] {
  const [key, setKey] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const flash = (k: string) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setKey(k);
    timer.current = setTimeout(() => {
      timer.current = null;
      setKey(null);
    }, ms);
  };
  return [key, flash];
}

function ChipBox(props: { id: string; box: ChipState; onChange: (box: ChipState) => void }) {
  const { box, onChange } = props;
  return (
    <div className="chipbox">
      {box.chips.map((name, i) => (
        <span className="chip" key={i}>
          <bdi>{name}</bdi>
          <button
            className="chip-x"
            aria-label={`Remove ${name}`}
            onClick={() => onChange({ chips: box.chips.filter((_, j) => j !== i), text: box.text })}
          >
            ✕
          </button>
        </span>
      ))}
      <input
        id={props.id}
        className="chip-input"
        type="text"
        placeholder={box.chips.length > 0 ? "add another…" : "e.g. dave"}
        value={box.text}
        onChange={(e) => onChange({ chips: box.chips, text: e.target.value })}
        onKeyDown={(e) => {
          const next = chipKey(box, e.key);
          if (next === null) return;
          if (next.suppress) e.preventDefault();
          if (next.box !== box) onChange(next.box);
        }}
      />
    </div>
  );
}

function TicketItem(props: {
  ticket: Ticket;
  copied: boolean;
  onCopy: () => void;
  onQr: () => void;
  extra?: ReactNode;
}) {
  return (
    <div className="invite-item">
      <div className="invite-main">
        <b><bdi>{props.ticket.label}</bdi></b>
        <div className="invite-code">{props.ticket.link}</div>
      </div>
      {props.extra}
      <button onClick={props.onCopy}>{props.copied ? "Copied" : "Copy"}</button>
      <button title="Show QR code" onClick={props.onQr}>QR</button>
    </div>
  );
}

export function NewView(props: { onOpened: (id: string) => void }) {
  const [tab, setTab] = useState<Tab>("invite");
  const [inviteBox, setInviteBox] = useState<ChipState>({ chips: [], text: "" });
  const [groupName, setGroupName] = useState("");
  const [groupTickets, setGroupTickets] = useState<Ticket[] | null>(null);
  const [invites, setInvites] = useState<InviteDto[]>([]);
  const [conversations, setConversations] = useState<ConversationDto[]>([]);
  const [spaceName, setSpaceName] = useState("");
  const [firstChannel, setFirstChannel] = useState("general");
  const [spaceBox, setSpaceBox] = useState<ChipState>({ chips: [], text: "" });
  const [spaceTickets, setSpaceTickets] = useState<Ticket[] | null>(null);
  const [firstChannelId, setFirstChannelId] = useState<string | null>(null);
  const [redeemLink, setRedeemLink] = useState("");
  const [redeemName, setRedeemName] = useState("");
  const [copiedKey, flashCopied] = useFlash(COPIED_MS);
  const [sentKey, flashSent] = useFlash(SENT_MS);
  const [qrLink, setQrLink] = useState<string | null>(null);

  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    void backend.listInvites().then((list) => shown.current && setInvites(list), () => {});
    void backend.listConversations().then((list) => shown.current && setConversations(list), () => {});
    return () => {
      shown.current = false;
    };
  }, []);

  const run = (step: () => Promise<void>) => () => void step().catch(() => {});

  const rereadInvites = async () => {
    const list = await backend.listInvites();
    if (shown.current) setInvites(list);
  };

  const copy = (key: string, link: string) =>
    void Promise.resolve()
      .then(() => navigator.clipboard.writeText(link))
      .then(() => shown.current && flashCopied(key), () => {});

  const inviteNames = effectiveNames(inviteBox);
  const groupMode = inviteNames.length > 1;
  const groupLabel = () => groupName.trim() || "Group";

  const createInvite = run(async () => {
    if (groupMode) {
      const created = await backend.createGroup(groupLabel(), inviteNames);
      setGroupTickets(created.tickets.map((link, i) => ({ label: inviteNames[i], link })));
      setInviteBox({ chips: [], text: "" });
      return;
    }
    await backend.createInvite(inviteNames[0] ?? "friend");
    setInviteBox({ chips: [], text: "" });
    await rereadInvites();
  });

  const createSpace = run(async () => {
    const names = effectiveNames(spaceBox);
    const space = await backend.createSpace(spaceName.trim() || "New space");
    const channel = await backend.createChannel(space.id, firstChannel.trim() || "general");
    setFirstChannelId(channel.id);
    const links = await Promise.all(names.map((label) => backend.inviteToSpace(space.id, label)));
    setSpaceTickets(names.map((label, i) => ({ label, link: links[i] })));
    setSpaceBox({ chips: [], text: "" });
  });

  const redeem = run(async () => {
    if (redeemLink.trim() === "") return;
    const id = await backend.redeemInvite(redeemLink.trim(), redeemName.trim() || "friend");
    props.onOpened(id);
  });

  const inviteTab = (
    <>
      <div className="field">
        <label htmlFor="new-invite-names">Who is this for? (local notes — add one or many)</label>
        <ChipBox id="new-invite-names" box={inviteBox} onChange={setInviteBox} />
      </div>
      {groupMode && (
        <TextField
          id="new-group-name"
          label="Group name"
          placeholder="e.g. Brothers"
          value={groupName}
          onChange={setGroupName}
        />
      )}
      <div className="row new-actions">
        <span className="muted new-hint">
          {groupMode
            ? `Group of ${inviteNames.length + 1} · one ticket per member`
            : "Single-use · expires in 14 days. Send the link out-of-band."}
        </span>
        <div className="spacer" />
        <button className="primary" onClick={createInvite}>{groupMode ? "Create group" : "Create invite"}</button>
      </div>
      {groupTickets && (
        <div className="field">
          <label>Group created — hand each ticket to the matching person (single-use):</label>
          <div className="stack">
            {groupTickets.map((t, i) => {
              const chat = chatFor(conversations, t.label);
              const key = `group:${i}`;
              const send = chat && (
                <button
                  className="primary"
                  title={`Send this invite inside your chat with ${t.label}`}
                  onClick={run(async () => {
                    await backend.sendGroupInvite(chat.id, t.link, groupLabel());
                    if (shown.current) flashSent(key);
                  })}
                >
                  {sentKey === key ? "Sent ✓" : "Send in chat"}
                </button>
              );
              return (
                <TicketItem
                  key={key}
                  ticket={t}
                  copied={copiedKey === key}
                  onCopy={() => copy(key, t.link)}
                  onQr={() => setQrLink(t.link)}
                  extra={send}
                />
              );
            })}
          </div>
          <button className="ghost new-done" onClick={() => setGroupTickets(null)}>Done</button>
        </div>
      )}
      <div className="field">
        <label>Open invites ({invites.length})</label>
        {invites.length === 0 ? (
          <div className="muted">None yet.</div>
        ) : (
          <div className="stack">
            {invites.map((inv) => {
              const key = `invite:${inv.id}`;
              return (
                <div className="invite-item" key={inv.id}>
                  <div className="invite-main">
                    <div className="row">
                      <b><bdi>{inv.label}</bdi></b>
                      <span className="pill">{daysLeft(inv.expiresAt)}</span>
                      <span className="pill">{inv.status}</span>
                    </div>
                    <div className="invite-code">{inv.link}</div>
                  </div>
                  <button onClick={() => copy(key, inv.link)}>{copiedKey === key ? "Copied" : "Copy"}</button>
                  <button title="Show QR code" onClick={() => setQrLink(inv.link)}>QR</button>
                  <button
                    className="ghost"
                    title="Cancel invite"
                    onClick={run(async () => {
                      await backend.cancelInvite(inv.id);
                      await rereadInvites();
                    })}
                  >
                    ✕
                  </button>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </>
  );

  const spaceTab = (
    <>
      <TextField
        id="new-space-name"
        label="Space name"
        placeholder="e.g. Friends"
        value={spaceName}
        onChange={setSpaceName}
      />
      <TextField
        id="new-first-channel"
        label="First channel"
        placeholder="general"
        value={firstChannel}
        onChange={setFirstChannel}
      />
      <div className="field">
        <label htmlFor="new-space-names">Who is this for? (local notes — add one or many, optional)</label>
        <ChipBox id="new-space-names" box={spaceBox} onChange={setSpaceBox} />
      </div>
      <div className="row new-actions">
        <span className="muted new-hint">
          You're the owner — you can add channels and invite more people after creating it.
        </span>
        <div className="spacer" />
        <button className="primary" onClick={createSpace}>Create space</button>
      </div>
      {spaceTickets && (
        <div className="field">
          <label>
            Space created — hand each ticket to the matching person (single-use). Once they've joined the space,
            invite them to a channel from Space Settings.
          </label>
          {spaceTickets.length === 0 && (
            <div className="muted">No one invited yet — you can invite people from Space Settings.</div>
          )}
          <div className="stack">
            {spaceTickets.map((t, i) => {
              const key = `space:${i}`;
              return (
                <TicketItem
                  key={key}
                  ticket={t}
                  copied={copiedKey === key}
                  onCopy={() => copy(key, t.link)}
                  onQr={() => setQrLink(t.link)}
                />
              );
            })}
          </div>
          <button
            className="ghost new-done"
            onClick={() => {
              if (firstChannelId !== null) props.onOpened(firstChannelId);
            }}
          >
            Done — go to #{firstChannel.trim() || "general"}
          </button>
        </div>
      )}
    </>
  );

  const redeemTab = (
    <>
      <TextField
        id="new-redeem-link"
        label="Paste the invite link you were given"
        placeholder="zelk://invite/…"
        value={redeemLink}
        onChange={setRedeemLink}
        mono
      />
      <TextField
        id="new-redeem-name"
        label="Name this contact (local note)"
        placeholder="e.g. alice"
        value={redeemName}
        onChange={setRedeemName}
      />
      <button className="primary" style={{ width: "100%" }} onClick={redeem}>Redeem & start conversation</button>
      <p className="muted new-hint">
        You'll start <em>encrypted but unverified</em> — compare the safety number afterward to verify their identity.
      </p>
    </>
  );

  return (
    <div className="settings-page">
      <div className="settings-header">
        <h2>New</h2>
      </div>
      <div className="settings-body">
        <div className="new-body">
          <div className="tabs">
            {TABS.map(([t, label]) => (
              <button key={t} className={tab === t ? "tab active" : "tab"} onClick={() => setTab(t)}>
                {label}
              </button>
            ))}
          </div>
          {tab === "invite" && inviteTab}
          {tab === "space" && spaceTab}
          {tab === "redeem" && redeemTab}
        </div>
      </div>
      <QrModal link={qrLink ?? ""} onClose={() => setQrLink(null)} />
    </div>
  );
}
