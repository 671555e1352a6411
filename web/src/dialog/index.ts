// The shared frame of the modal dialogs, their close button and their Escape key.
export { CloseButton } from "./CloseButton";
export { DialogFrame, type DialogFrameProps } from "./DialogFrame";
export { focusIfUnclaimed } from "./focusIfUnclaimed";
export { useEscapeKey } from "./useEscapeKey";
export { useFocusTrap } from "./useFocusTrap";
