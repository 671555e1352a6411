// The blocklist and session edit dialog.
export { EditDialog, type EditDialogProps } from "./EditDialog";
