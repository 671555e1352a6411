export { TutorialButton, AUTO_OPEN_MS } from "./TutorialButton";
export { TutorialPlayer } from "./TutorialPlayer";
export { tutorialSeen, markTutorialSeen } from "./seen";
