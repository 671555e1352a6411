// The storage notices and their dialog.
export { StorageNoticeDialog } from "./StorageNoticeDialog";
