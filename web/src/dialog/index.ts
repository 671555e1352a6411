// The shared frame of the modal dialogs, their close button and their Escape key.
export { CloseButton } from "./CloseButton";
export { DialogFrame, STILL_BACKDROP, type DialogFrameProps } from "./DialogFrame";
export { focusIfUnclaimed } from "./focusIfUnclaimed";
export { layerOpen, useEscapeLayer } from "./escapeLayers";
export { useFocusTrap } from "./useFocusTrap";
