export { DevicesScreen } from "./DevicesScreen";
export { deviceStore, useDeviceStore, deviceKind, deviceIcon, isOnline, lastSeen, detailLine } from "./deviceStore";
export { listDevices, registerThisDevice, unpairThisDevice, type DeviceRecord, type DeviceListing } from "./bindings";
