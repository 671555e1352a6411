export { FriendFocusProvider, FriendFocusScope, useFriendFocus, type FriendFocusValue } from "./FriendFocusProvider";
export { FriendFocusPage } from "./FriendFocusPage";
export { FriendFocusBanner } from "./FriendFocusBanner";
export { friendFocusApi, type RoomStateView, type Room, type RoomMember, type Invitation } from "./api";
export { friendFocusMessage, friendFocusMessageKey } from "./messages";
export { formatSharedClock, normalizeInviteCode } from "./clock";
