// The records the native side answers with, as the page reads them. Optional fields are absent
// (never null) when they have no value; ids are lowercase hex; times are ms since the epoch.

export type TrustState = "encrypted-unverified" | "encrypted-verified" | "degraded" | "rekey-required";

export interface ProfileDto {
  ready: boolean;
  nickname: string;
}

export interface ConversationDto {
  id: string;
  name: string;
  isGroup: boolean;
  members: string[];
  trust: TrustState;
  lastPreview: string;
  unread: number;
  maxSeats: number;
  lastTs: number;
  spaceId?: string;
  spaceName?: string;
}

export interface MessageDto {
  n: number;
  direction: "in" | "out";
  text: string;
  kind: string;
  ts: number;
  recvTs: number;
  delivered: boolean;
  inviteLink?: string;
  sender?: string;
  spaceId?: string;
  spaceName?: string;
}

export interface InviteDto {
  id: string;
  link: string;
  createdAt: number;
  expiresAt: number;
  label: string;
  status: string;
}

export interface MemberDto {
  id: string;
  name: string;
  safetyNumber: string;
  trust: TrustState;
  verified: boolean;
}

export interface ChannelDto {
  id: string;
  name: string;
}

export interface SpaceDto {
  id: string;
  name: string;
  myRole: "owner" | "admin" | "member";
  channels: ChannelDto[];
  owner: string;
  admins: string[];
}

export interface GroupCreatedDto {
  conversation: ConversationDto;
  tickets: string[];
}

// Which view the main pane shows.
export type View =
  | { kind: "newchat" }
  | { kind: "chat" }
  | { kind: "settings" }
  | { kind: "spaceSettings"; spaceId: string }
  | { kind: "verify" }
  | { kind: "conversationSettings" };
