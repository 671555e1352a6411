// The General tab: appearance, start with the computer, the interface language and the update status.
import type { ReactNode } from "react";
import { getLanguage, LANGUAGES, setLanguage, useLanguage, useT, type Language } from "../i18n";
import type { Theme } from "../theme";
import { choiceButton, Section, SwitchRow } from "./rows";

interface GeneralTabProps {
  theme: Theme;
  onTheme: (theme: Theme) => void;
  launch: boolean;
  onToggleLaunch: () => void;
  /** The language menu is open (its state outlives the tab so that Escape closes the menu first). */
  langMenu: boolean;
  onLangMenu: (open: boolean) => void;
  /** The update status panel, last. */
  updates: ReactNode;
}

export function GeneralTab({ theme, onTheme, launch, onToggleLaunch, langMenu, onLangMenu, updates }: GeneralTabProps) {
  const t = useT();
  const language = useLanguage();
  const languageLabel = LANGUAGES.find((entry) => entry.code === language)?.label ?? "English";
  return (
    <>
    <Section title={t("settings.appearance")} sub={t("settings.appearance.sub")}>
      <div style={{ display: "flex", gap: 10 }}>
        {(["light", "dark"] as const).map((option) => (
          <button key={option} type="button" data-theme-choice={option} aria-pressed={theme === option} onClick={() => onTheme(option)} style={choiceButton(theme === option)}>
            {option === "light" ? "☀ " : "☾ "}
            {t(option === "light" ? "settings.light" : "settings.dark")}
          </button>
        ))}
      </div>
    </Section>
    <SwitchRow setting="launch" title={t("settings.launch")} sub={t("settings.launch.sub")} checked={launch} onToggle={onToggleLaunch} />
    <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)", position: "relative" }}>
      <div style={{ flex: 1 }}>
        <div style={{ fontSize: 14.5, fontWeight: 600 }}>{t("settings.language")}</div>
        <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2 }}>{t("settings.language.sub")}</div>
      </div>
      <button type="button" className="set-lang" aria-haspopup="listbox" aria-expanded={langMenu} onClick={() => onLangMenu(!langMenu)} style={{ ...choiceButton(false), display: "inline-flex", alignItems: "center", gap: 8 }}>
        {languageLabel} <span aria-hidden="true">▾</span>
      </button>
      {langMenu && (
        <div role="listbox" style={{ position: "absolute", right: 0, top: "100%", zIndex: 2, background: "var(--ov-surface)", border: "1px solid var(--ov-hairline-strong)", borderRadius: 12, boxShadow: "var(--shadow-modal)", padding: 4, minWidth: 160 }}>
          {LANGUAGES.map((entry) => (
            <button key={entry.code} type="button" role="option" aria-selected={entry.code === getLanguage()} data-lang={entry.code} onClick={() => { setLanguage(entry.code as Language); onLangMenu(false); }} style={{ display: "block", width: "100%", textAlign: "left", border: 0, borderRadius: 8, padding: "8px 10px", background: entry.code === language ? "var(--ov-card)" : "transparent", color: "var(--ov-ink)", fontSize: 14, cursor: "pointer" }}>
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
      {updates}
    </>
  );
}
