export { DeleteAccountDialog, confirmWordMatches, meansAlreadyGone, CONFIRM_WORD } from "./DeleteAccountDialog";
