// Every screen reaches the desktop application only through this module.
export {
  isDesktop,
  localAccountService,
  codeError,
  invokeCommand,
  listenEvent,
  closeWindow,
  minimizeWindow,
  toggleMaximizeWindow,
  startWindowDrag,
  getAppVersion,
  type EventHandler,
  type Unsubscribe,
} from "./transport";
export { errorText, isSignedOutError, isEmailNotVerifiedError, isLockedInError, updateErrorText } from "./errors";
export { openExternal } from "./links";
export * from "./commands";
