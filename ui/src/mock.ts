// A sample backend for working on the page in a plain browser: every method answers at once
// from data held in memory. It plays no part in the desktop program.
import type { Backend } from "./api";
import type {
  ConversationDto,
  GroupCreatedDto,
  InviteDto,
  MemberDto,
  MessageDto,
  ProfileDto,
  SpaceDto,
  TrustState,
} from "./types";
import { getSettings, saveSettings, type Settings } from "./settings";

const SAFETY_NUMBER = "12345 67890 13579 24680 11223 34455 66778 89900 10293 84756 56473 82910";
const DAY = 86_400_000;

function hex(bytes: number): string {
  let out = "";
  for (let i = 0; i < bytes; i++) out += Math.floor(Math.random() * 256).toString(16).padStart(2, "0");
  return out;
}

interface MockThread {
  convo: ConversationDto;
  messages: MessageDto[];
  members: MemberDto[];
}

function member(name: string, trust: TrustState = "encrypted-unverified"): MemberDto {
  return { id: hex(32), name, safetyNumber: SAFETY_NUMBER, trust, verified: trust === "encrypted-verified" };
}

function message(n: number, direction: "in" | "out", text: string, ts: number): MessageDto {
  return { n, direction, text, kind: "text", ts, recvTs: direction === "in" ? ts + 900 : 0, delivered: direction === "out" };
}

export class MockBackend implements Backend {
  private profile: ProfileDto = { ready: false, nickname: "" };
  private threads: MockThread[] = [];
  private invites: InviteDto[] = [];
  private spaces: SpaceDto[] = [];
  private devices: MemberDto[] = [];

  constructor() {
    const now = Date.now();
    const sample: Array<[string, TrustState, MessageDto[]]> = [
      ["Ann", "encrypted-verified", [
        message(0, "in", "Are we still on for Thursday?", now - DAY - 3_600_000),
        message(1, "out", "Yes, 7pm at the usual place.", now - DAY - 3_000_000),
        message(2, "in", "Great, see you then", now - 600_000),
      ]],
      ["Bo", "encrypted-unverified", [message(0, "in", "hey, is this the new number?", now - 2 * DAY)]],
      ["Cy", "degraded", [message(0, "out", "ping", now - 3 * DAY)]],
    ];
    for (const [name, trust, messages] of sample) {
      const last = messages[messages.length - 1];
      this.threads.push({
        convo: {
          id: hex(16), name, isGroup: false, members: [name], trust, lastPreview: last.text,
          unread: last.direction === "in" ? 1 : 0, maxSeats: 2, lastTs: Math.max(last.ts, last.recvTs),
        },
        messages,
        members: [member(name, trust)],
      });
    }
    this.invites.push({
      id: hex(16), link: `zelk://invite/${hex(48)}`, createdAt: now - DAY, expiresAt: now + 13 * DAY,
      label: "Dana", status: "pending",
    });
  }

  private thread(id: string): MockThread | undefined {
    return this.threads.find((t) => t.convo.id === id);
  }

  private append(t: MockThread, m: MessageDto): MessageDto {
    t.messages.push(m);
    t.convo.lastPreview = m.text;
    t.convo.lastTs = m.ts;
    return m;
  }

  private sorted(): ConversationDto[] {
    return this.threads.map((t) => ({ ...t.convo })).sort((a, b) => b.lastTs - a.lastTs);
  }

  async getProfile() { return { ...this.profile }; }
  async createIdentity(nickname: string) { this.profile = { ready: true, nickname }; return { ...this.profile }; }
  async setNickname(nickname: string) { this.profile = { ...this.profile, nickname }; return { ...this.profile }; }
  async listConversations() { return this.sorted(); }
  async getMessages(id: string) { return (this.thread(id)?.messages ?? []).map((m) => ({ ...m })); }
  async sendMessage(id: string, text: string) {
    const t = this.thread(id);
    if (!t) throw new Error("conversation not found");
    const m = this.append(t, { n: t.messages.length, direction: "out", text, kind: "text", ts: Date.now(), recvTs: 0, delivered: false });
    setTimeout(() => { m.delivered = true; }, 600);
    return { ...m };
  }
  async createInvite(label: string) {
    const now = Date.now();
    const invite = { id: hex(16), link: `zelk://invite/${hex(48)}`, createdAt: now, expiresAt: now + 14 * DAY, label, status: "pending" };
    this.invites.push(invite);
    return { ...invite };
  }
  async listInvites() { return this.invites.map((i) => ({ ...i })); }
  async cancelInvite(id: string) { this.invites = this.invites.filter((i) => i.id !== id); return null; }
  async redeemInvite(_link: string, label: string) {
    const t: MockThread = {
      convo: { id: hex(16), name: label, isGroup: false, members: [label], trust: "encrypted-unverified", lastPreview: "", unread: 0, maxSeats: 2, lastTs: Date.now() },
      messages: [], members: [member(label)],
    };
    this.threads.push(t);
    return t.convo.id;
  }
  async createGroup(name: string, members: string[]): Promise<GroupCreatedDto> {
    const t: MockThread = {
      convo: { id: hex(16), name, isGroup: true, members: [], trust: "degraded", lastPreview: "", unread: 0, maxSeats: members.length + 1, lastTs: Date.now() },
      messages: [], members: [],
    };
    this.threads.push(t);
    return { conversation: { ...t.convo }, tickets: members.map(() => `zelk://group/${hex(48)}`) };
  }
  async sendGroupInvite(id: string, link: string, name: string) {
    const t = this.thread(id);
    if (!t) throw new Error("conversation not found");
    return { ...this.append(t, { n: t.messages.length, direction: "out", text: `Invitation to join ${name}`, kind: "group_invite", ts: Date.now(), recvTs: 0, delivered: false, inviteLink: link }) };
  }
  async reportUpdate() { return null; }
  async safetyNumber() { return SAFETY_NUMBER; }
  async verifySafetyNumber(id: string, matched: boolean) { return this.setTrust(id, matched ? "encrypted-verified" : "degraded"); }
  async groupMembers(id: string) { return (this.thread(id)?.members ?? []).map((m) => ({ ...m })); }
  async verifyMember(id: string, _member: string, matched: boolean) { return this.setTrust(id, matched ? "encrypted-verified" : "degraded"); }
  async renameMember(id: string, memberId: string, name: string) {
    const t = this.thread(id);
    const m = t?.members.find((x) => x.id === memberId);
    if (t && m) {
      m.name = name;
      if (!t.convo.isGroup) t.convo.name = name;
      t.convo.members = t.members.map((x) => x.name);
    }
    return null;
  }
  async rekey(id: string) { return this.setTrust(id, "encrypted-unverified"); }
  async poll() { return 0; }
  async markRead(id: string) { const t = this.thread(id); if (t) t.convo.unread = 0; return null; }
  async leaveConversation(id: string) { this.threads = this.threads.filter((t) => t.convo.id !== id); return null; }
  async wipeEverything() { this.profile = { ready: false, nickname: "" }; this.threads = []; this.spaces = []; this.invites = []; return null; }
  async appVersion() { return "0.1.0 (dev)"; }
  getSettings() { return getSettings(); }
  saveSettings(settings: Settings) { return saveSettings(settings); }
  async listDevices() { return this.devices.map((d) => ({ ...d })); }
  async createDeviceLink(label: string) {
    setTimeout(() => { this.devices.push(member(label || "device")); }, 2_000 + Math.random() * 500);
    return `zelk://link/${hex(48)}`;
  }
  async redeemDeviceLink(_code: string, label: string) { return label; }
  async verifyDevice(id: string, matched: boolean) {
    const d = this.devices.find((x) => x.id === id);
    const trust: TrustState = matched ? "encrypted-verified" : "degraded";
    if (d) { d.trust = trust; d.verified = matched; }
    return trust;
  }
  async renameDevice(id: string, name: string) { const d = this.devices.find((x) => x.id === id); if (d) d.name = name; return null; }
  async unlinkDevice(id: string) { this.devices = this.devices.filter((d) => d.id !== id); return null; }
  async createSpace(name: string) {
    const space: SpaceDto = { id: hex(16), name, myRole: "owner", channels: [], owner: hex(32), admins: [] };
    this.spaces.push(space);
    return { ...space };
  }
  async createChannel(spaceId: string, name: string) {
    const space = this.spaces.find((s) => s.id === spaceId);
    if (!space) throw new Error("space not found");
    const t: MockThread = {
      convo: { id: hex(16), name, isGroup: true, members: [], trust: "degraded", lastPreview: "", unread: 0, maxSeats: 64, lastTs: Date.now(), spaceId, spaceName: space.name },
      messages: [], members: [],
    };
    this.threads.push(t);
    space.channels.push({ id: t.convo.id, name });
    return { ...t.convo };
  }
  async inviteToChannel(id: string, label: string) { this.joinLater(id, label); return `zelk://channel/${hex(48)}`; }
  async sendChannelInvite(id: string, spaceId: string, link: string, channelName: string) {
    const t = this.thread(id);
    if (!t) throw new Error("conversation not found");
    return { ...this.append(t, { n: t.messages.length, direction: "out", text: `Invitation to #${channelName}`, kind: "space_channel_invite", ts: Date.now(), recvTs: 0, delivered: false, inviteLink: link, spaceId }) };
  }
  async redeemChannelInvite(_link: string, spaceId: string, spaceName: string, label: string) {
    let space = this.spaces.find((s) => s.id === spaceId);
    if (!space) {
      space = { id: spaceId, name: spaceName, myRole: "member", channels: [], owner: hex(32), admins: [] };
      this.spaces.push(space);
    }
    return (await this.createChannel(space.id, label)).id;
  }
  async listSpaces() { return this.spaces.map((s) => ({ ...s, channels: [...s.channels] })); }
  async spaceChannels(spaceId: string) { return this.sorted().filter((c) => c.spaceId === spaceId); }
  async promoteMember(spaceId: string, memberId: string) { const s = this.spaces.find((x) => x.id === spaceId); if (s && !s.admins.includes(memberId)) s.admins.push(memberId); return null; }
  async demoteMember(spaceId: string, memberId: string) { const s = this.spaces.find((x) => x.id === spaceId); if (s) s.admins = s.admins.filter((a) => a !== memberId); return null; }
  async kickMember(id: string, memberId: string) { const t = this.thread(id); if (t) { t.members = t.members.filter((m) => m.id !== memberId); t.convo.members = t.members.map((m) => m.name); } return null; }
  async spaceMembers(spaceId: string) {
    const seen = new Map<string, MemberDto>();
    for (const t of this.threads) if (t.convo.spaceId === spaceId) for (const m of t.members) seen.set(m.id, { ...m });
    return [...seen.values()];
  }
  async renameSpace(spaceId: string, name: string) { const s = this.spaces.find((x) => x.id === spaceId); if (s) s.name = name; return null; }
  async renameChannel(id: string, name: string) {
    const t = this.thread(id);
    if (t) {
      t.convo.name = name;
      const ref = this.spaces.find((s) => s.id === t.convo.spaceId)?.channels.find((c) => c.id === id);
      if (ref) ref.name = name;
    }
    return null;
  }
  async inviteToSpace(spaceId: string, label: string) {
    const first = this.spaces.find((s) => s.id === spaceId)?.channels[0];
    if (first) this.joinLater(first.id, label);
    return `zelk://space/${hex(48)}`;
  }
  async redeemSpaceInvite(link: string, spaceId: string, spaceName: string, label: string) { return this.redeemChannelInvite(link, spaceId, spaceName, label); }
  async inviteMemberToChannel(id: string, memberId: string) {
    const known = this.threads.flatMap((t) => t.members).find((m) => m.id === memberId);
    if (known) this.joinLater(id, known.name);
    return null;
  }
  async deleteChannel(id: string) {
    const t = this.thread(id);
    this.threads = this.threads.filter((x) => x.convo.id !== id);
    for (const s of this.spaces) if (s.id === t?.convo.spaceId) s.channels = s.channels.filter((c) => c.id !== id);
    return null;
  }

  private setTrust(id: string, trust: TrustState): TrustState {
    const t = this.thread(id);
    if (t) {
      t.convo.trust = trust;
      for (const m of t.members) { m.trust = trust; m.verified = trust === "encrypted-verified"; }
    }
    return trust;
  }

  // Invited people show up a moment later, as they would once their device has redeemed the link.
  private joinLater(id: string, name: string) {
    setTimeout(() => {
      const t = this.thread(id);
      if (!t) return;
      t.members.push(member(name || "friend"));
      t.convo.members = t.members.map((m) => m.name);
      t.convo.trust = "encrypted-unverified";
    }, 2_000 + Math.random() * 500);
  }
}
