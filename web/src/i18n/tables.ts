// The text tables of every screen. Each screen area keeps its own pair of tables beside its code and is listed
// here once; a key defined by two areas is a fault the text tests catch.
import { en } from "./en";
import { fr } from "./fr";
import { texts as onboarding } from "../onboarding/texts";

export type TextTable = Record<string, string>;
export type AreaTexts = { en: TextTable; fr: TextTable };

export const AREA_TEXTS: ReadonlyArray<AreaTexts> = [{ en, fr }, onboarding];

function merge(pick: (area: AreaTexts) => TextTable): TextTable {
  return Object.assign({}, ...AREA_TEXTS.map(pick)) as TextTable;
}

export const EN: TextTable = merge((area) => area.en);
export const FR: TextTable = merge((area) => area.fr);
