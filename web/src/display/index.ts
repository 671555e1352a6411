// Pure helpers for drawing what a focus session blocks and how long it lasts.
export { siteHost, siteLook, SITE_PALETTE, type SiteLook } from "./site";
export { appChip, siteChip, cutToMax, cutToMaxPlain, iconImageStyle, INK, type Chip, type ChipApp } from "./chips";
export { newBlocklistId, assignMissingIds, targetCount, hasTargets, withTargets, isAllDay, type TargetHolder } from "./targets";
export { clockParts, formatHMS, formatMS, formatHoursMinutes, localTime, unitText } from "./time";
export { SiteAvatar } from "./SiteAvatar";
export { ChipStack } from "./ChipStack";
