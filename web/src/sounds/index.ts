// The focus sounds: the library, the one player of the signed-in layout, and the card that drives it.
export { CATEGORIES, findFocusSound, formatElapsed, soundUrl } from "./catalogue";
export type { FocusSound, SoundCategory } from "./catalogue";
export { FocusSoundCard } from "./FocusSoundCard";
export { FocusSoundPicker } from "./FocusSoundPicker";
export { FocusSounds, useFocusSoundPlayer, useFs } from "./player";
export type { FocusSoundPlayer, SoundPhase } from "./player";
export { loadFocusSound, saveFocusSound } from "./store";
