// The command adapter every view talks through. Inside the desktop shell (the window carries the
// shell's bridge) it is NativeBackend, one method per native command; in a plain browser it is
// MockBackend with sample data. The choice is made once, when the page loads.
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
import { MockBackend } from "./mock";

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const { invoke } = await import("./shell/core");
  return invoke<T>(cmd, args);
}

export class NativeBackend implements Backend {
  getProfile() { return call<ProfileDto>("get_profile"); }
  createIdentity(nickname: string) { return call<ProfileDto>("create_identity", { nickname }); }
  setNickname(nickname: string) { return call<ProfileDto>("set_nickname", { nickname }); }
  listConversations() { return call<ConversationDto[]>("list_conversations"); }
  getMessages(id: string) { return call<MessageDto[]>("get_messages", { id }); }
  sendMessage(id: string, text: string) { return call<MessageDto>("send_message", { id, text }); }
  createInvite(label: string) { return call<InviteDto>("create_invite", { label }); }
  listInvites() { return call<InviteDto[]>("list_invites"); }
  cancelInvite(id: string) { return call<null>("cancel_invite", { id }); }
  redeemInvite(link: string, label: string) { return call<string>("redeem_invite", { link, label }); }
  createGroup(name: string, members: string[]) { return call<GroupCreatedDto>("create_group", { name, members }); }
  sendGroupInvite(id: string, link: string, name: string) {
    return call<MessageDto>("send_group_invite", { id, link, name });
  }
  reportUpdate() { return call<null>("report_update"); }
  safetyNumber(id: string) { return call<string>("safety_number", { id }); }
  verifySafetyNumber(id: string, matched: boolean) {
    return call<TrustState>("verify_safety_number", { id, matched });
  }
  groupMembers(id: string) { return call<MemberDto[]>("group_members", { id }); }
  verifyMember(id: string, member: string, matched: boolean) {
    return call<TrustState>("verify_member", { id, member, matched });
  }
  renameMember(id: string, member: string, name: string) {
    return call<null>("rename_member", { id, member, name });
  }
  rekey(id: string) { return call<TrustState>("rekey", { id }); }
  poll() { return call<number>("poll"); }
  markRead(id: string) { return call<null>("mark_read", { id }); }
  leaveConversation(id: string) { return call<null>("leave_conversation", { id }); }
  wipeEverything() { return call<null>("wipe_everything"); }
  async appVersion() {
    const { getVersion } = await import("./shell/app");
    return getVersion();
  }
  getSettings() { return getSettings(); }
  saveSettings(settings: Settings) { return saveSettings(settings); }
  listDevices() { return call<MemberDto[]>("list_devices"); }
  createDeviceLink(label: string) { return call<string>("create_device_link", { label }); }
  redeemDeviceLink(code: string, label: string) { return call<string>("redeem_device_link", { code, label }); }
  verifyDevice(id: string, matched: boolean) { return call<TrustState>("verify_device", { id, matched }); }
  renameDevice(id: string, name: string) { return call<null>("rename_device", { id, name }); }
  unlinkDevice(id: string) { return call<null>("unlink_device", { id }); }
  createSpace(name: string) { return call<SpaceDto>("create_space", { name }); }
  createChannel(spaceId: string, name: string) { return call<ConversationDto>("create_channel", { spaceId, name }); }
  inviteToChannel(id: string, label: string) { return call<string>("invite_to_channel", { id, label }); }
  sendChannelInvite(id: string, spaceId: string, link: string, channelName: string) {
    return call<MessageDto>("send_channel_invite", { id, spaceId, link, channelName });
  }
  redeemChannelInvite(link: string, spaceId: string, spaceName: string, label: string) {
    return call<string>("redeem_channel_invite", { link, spaceId, spaceName, label });
  }
  listSpaces() { return call<SpaceDto[]>("list_spaces"); }
  spaceChannels(spaceId: string) { return call<ConversationDto[]>("space_channels", { spaceId }); }
  promoteMember(spaceId: string, member: string) { return call<null>("promote_member", { spaceId, member }); }
  demoteMember(spaceId: string, member: string) { return call<null>("demote_member", { spaceId, member }); }
  kickMember(id: string, member: string) { return call<null>("kick_member", { id, member }); }
  spaceMembers(spaceId: string) { return call<MemberDto[]>("space_members", { spaceId }); }
  renameSpace(spaceId: string, name: string) { return call<null>("rename_space", { spaceId, name }); }
  renameChannel(id: string, name: string) { return call<null>("rename_channel", { id, name }); }
  inviteToSpace(spaceId: string, label: string) { return call<string>("invite_to_space", { spaceId, label }); }
  redeemSpaceInvite(link: string, spaceId: string, spaceName: string, label: string) {
    return call<string>("redeem_space_invite", { link, spaceId, spaceName, label });
  }
  inviteMemberToChannel(id: string, member: string) {
    return call<null>("invite_member_to_channel", { id, member });
  }
  deleteChannel(id: string) { return call<null>("delete_channel", { id }); }
}

// True when the page runs inside the desktop shell (or the test host, which offers the same bridge).
export function inShell(): boolean {
  const w = window as unknown as { webkit?: { messageHandlers?: { zelk?: unknown } } };
  return w.webkit?.messageHandlers?.zelk !== undefined;
}

export const backend: Backend = inShell() ? new NativeBackend() : new MockBackend();
