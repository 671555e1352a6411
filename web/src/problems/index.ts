// The window problems and their dialog.
export { WindowProblemDialog } from "./WindowProblemDialog";
