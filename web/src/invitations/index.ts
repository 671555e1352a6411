// Focus invitations from the user's other devices: the modal that joins or declines them.
export { FocusInviteModal, OPEN_INVITE_EVENT } from "./FocusInviteModal";
export { formatInviteRemaining, remainingSeconds, enqueue, joinErrorKind, type FocusInvite } from "./invite";
