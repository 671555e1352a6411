export { HelpViewer } from "./HelpViewer";
export { FRAMED_PAGE_SANDBOX, framedPageTheme, helpAddress, tutorialAddress } from "./pages";
