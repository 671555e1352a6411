// The page of a route whose screen has not landed yet.
import type { ReactNode } from "react";
import { useT } from "../i18n";

export function PlaceholderScreen({ titleKey, children }: { titleKey: string; children?: ReactNode }) {
  const t = useT();
  return (
    <main className="ov-scroll ov-fade" data-placeholder={titleKey} style={mainArea}>
      <h1 style={{ margin: 0, fontSize: 28, fontWeight: 700 }}>{t(titleKey)}</h1>
      <p style={{ margin: "10px 0 4px", fontSize: 15 }}>{t("gate.soon")}</p>
      <p style={{ margin: 0, fontSize: 13.5, color: "#a89e8d" }}>{t("gate.soon_sub")}</p>
      {children && <div style={{ marginTop: 24, maxWidth: 360 }}>{children}</div>}
    </main>
  );
}

export const mainArea = {
  flex: 1,
  minWidth: 0,
  background: "#fffefb",
  borderTopLeftRadius: 26,
  padding: "30px 44px 28px",
  color: "var(--ov-ink)",
} as const;
