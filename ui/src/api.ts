// The interface of the command adapter: one method per native command, and the page's own
// settings. backend.ts holds the adapters; the views reach them through `backend`.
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
import type { Settings } from "./settings";

export interface Backend {
  getProfile(): Promise<ProfileDto>;
  createIdentity(nickname: string): Promise<ProfileDto>;
  setNickname(nickname: string): Promise<ProfileDto>;
  listConversations(): Promise<ConversationDto[]>;
  getMessages(id: string): Promise<MessageDto[]>;
  sendMessage(id: string, text: string): Promise<MessageDto>;
  createInvite(label: string): Promise<InviteDto>;
  listInvites(): Promise<InviteDto[]>;
  cancelInvite(id: string): Promise<null>;
  redeemInvite(link: string, label: string): Promise<string>;
  createGroup(name: string, members: string[]): Promise<GroupCreatedDto>;
  sendGroupInvite(id: string, link: string, name: string): Promise<MessageDto>;
  reportUpdate(): Promise<null>;
  safetyNumber(id: string): Promise<string>;
  verifySafetyNumber(id: string, matched: boolean): Promise<TrustState>;
  groupMembers(id: string): Promise<MemberDto[]>;
  verifyMember(id: string, member: string, matched: boolean): Promise<TrustState>;
  renameMember(id: string, member: string, name: string): Promise<null>;
  rekey(id: string): Promise<TrustState>;
  poll(): Promise<number>;
  markRead(id: string): Promise<null>;
  leaveConversation(id: string): Promise<null>;
  wipeEverything(): Promise<null>;
  appVersion(): Promise<string>;
  getSettings(): Promise<Settings>;
  saveSettings(settings: Settings): Promise<void>;
  listDevices(): Promise<MemberDto[]>;
  createDeviceLink(label: string): Promise<string>;
  redeemDeviceLink(code: string, label: string): Promise<string>;
  verifyDevice(id: string, matched: boolean): Promise<TrustState>;
  renameDevice(id: string, name: string): Promise<null>;
  unlinkDevice(id: string): Promise<null>;
  createSpace(name: string): Promise<SpaceDto>;
  createChannel(spaceId: string, name: string): Promise<ConversationDto>;
  inviteToChannel(id: string, label: string): Promise<string>;
  sendChannelInvite(id: string, spaceId: string, link: string, channelName: string): Promise<MessageDto>;
  redeemChannelInvite(link: string, spaceId: string, spaceName: string, label: string): Promise<string>;
  listSpaces(): Promise<SpaceDto[]>;
  spaceChannels(spaceId: string): Promise<ConversationDto[]>;
  promoteMember(spaceId: string, member: string): Promise<null>;
  demoteMember(spaceId: string, member: string): Promise<null>;
  kickMember(id: string, member: string): Promise<null>;
  spaceMembers(spaceId: string): Promise<MemberDto[]>;
  renameSpace(spaceId: string, name: string): Promise<null>;
  renameChannel(id: string, name: string): Promise<null>;
  inviteToSpace(spaceId: string, label: string): Promise<string>;
  redeemSpaceInvite(link: string, spaceId: string, spaceName: string, label: string): Promise<string>;
  inviteMemberToChannel(id: string, member: string): Promise<null>;
  deleteChannel(id: string): Promise<null>;
}
