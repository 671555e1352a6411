export { SchedulesScreen } from "./SchedulesScreen";
