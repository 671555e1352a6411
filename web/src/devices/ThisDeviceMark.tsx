// The mark beside this computer in a list of the account's devices: two computers may carry the same name.
import { useT } from "../i18n";

export function ThisDeviceMark() {
  const t = useT();
  return (
    <span data-testid="this-device" style={{ flex: "0 0 auto", fontSize: 10.5, fontWeight: 700, textTransform: "uppercase", letterSpacing: "0.04em", color: "#A42B1B", background: "var(--ov-danger-tint)", borderRadius: 999, padding: "3px 8px" }}>
      {t("devices.this_device")}
    </span>
  );
}
