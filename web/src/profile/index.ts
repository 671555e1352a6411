export { DeleteAccountDialog, confirmWordMatches, meansAlreadyGone } from "./DeleteAccountDialog";
