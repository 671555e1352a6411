// The share card of a finished focus session.
export { ShareCardDialog, SHARE_FILE_NAME, type ShareCardDialogProps } from "./ShareCardDialog";
export { drawShareCard, shareCardData, cardScale, CARD_WIDTH, CARD_HEIGHT, type ShareCardData, type ShareFigures } from "./shareCard";
