// The text tables of every screen. Each screen area keeps its own pair of tables beside its code and is listed
// here once; a key defined by two areas is a fault the text tests catch.
import { en } from "./en";
import { fr } from "./fr";
import { texts as blocklists } from "../blocklists/texts";
import { texts as share } from "../share/texts";
import { texts as focusTexts } from "../focus/texts";
import { texts as homeTexts } from "../home/texts";
import { texts as startTexts } from "../start/texts";
import { texts as settingsTexts } from "../settings/texts";
import { texts as soundsTexts } from "../sounds/texts";
import { texts as devicesTexts } from "../devices/texts";
import { texts as profileTexts } from "../profile/texts";
import { texts as tutorialTexts } from "../tutorial/texts";
import { texts as feedbackTexts } from "../feedback/texts";
import { texts as insightsTexts } from "../insights/texts";
import { texts as onboarding } from "../onboarding/texts";
import { texts as roomTexts } from "../rooms/texts";
import { texts as schedulesTexts } from "../schedules/texts";
import { texts as sessionsTexts } from "../sessions/texts";
import { texts as editTexts } from "../edit/texts";
import { texts as invitations } from "../invitations/texts";
import { texts as helpTexts } from "../help/texts";
import { texts as windowProblems } from "../problems/texts";
import { texts as closeQuestion } from "../shell/texts";
import { texts as localService } from "../verify/texts";

export type TextTable = Record<string, string>;
export type AreaTexts = { en: TextTable; fr: TextTable };

export const AREA_TEXTS: ReadonlyArray<AreaTexts> = [
  { en, fr },
  blocklists,
  share,
  homeTexts,
  startTexts,
  focusTexts,
  settingsTexts,
  soundsTexts,
  devicesTexts,
  profileTexts,
  tutorialTexts,
  feedbackTexts,
  insightsTexts,
  onboarding,
  roomTexts,
  schedulesTexts,
  sessionsTexts,
  editTexts,
  invitations,
  helpTexts,
  windowProblems,
  closeQuestion,
  localService,
];

function merge(pick: (area: AreaTexts) => TextTable): TextTable {
  return Object.assign({}, ...AREA_TEXTS.map(pick)) as TextTable;
}

export const EN: TextTable = merge((area) => area.en);
export const FR: TextTable = merge((area) => area.fr);
