export { InsightsPage } from "./InsightsPage";
export { formatDuration, percentage, periodRange, shiftPeriod, loadFocusHistory } from "./history";
