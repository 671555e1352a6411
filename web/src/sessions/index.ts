// Session presets: the card, the wizard that makes one, the dialog that schedules one for today.
export { PresetCard, GearButton } from "./PresetCard";
export { PresetActivationDialog } from "./PresetActivationDialog";
export { SessionWizard } from "./SessionWizard";
