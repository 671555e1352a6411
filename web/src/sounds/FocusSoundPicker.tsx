// The focus-sound library dialog: what plays now with its play button and volume, then every category with
// its sounds; a click picks a sound, "Turn off" stops the player.
import { useState, type CSSProperties } from "react";
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { usePlural, useT } from "../i18n";
import { CATEGORIES, findFocusSound, formatElapsed } from "./catalogue";
import { CategoryGlyph, ChevronIcon, CloseIcon, Equaliser, NoteIcon, PauseIcon, PlayIcon } from "./icons";
import { useFs } from "./player";

const BAR_COUNT = 48;
/** Heights of the decorative bars under the player, in pixels. */
export const BAR_HEIGHTS: ReadonlyArray<number> = Array.from(
  { length: BAR_COUNT },
  (_, i) => 7 + Math.round(9 * (1 + Math.sin(0.6 * i)) + 4 * (1 + Math.sin(1.7 * i))),
);

const ANIMATIONS = `
@keyframes fsl-eq { from { transform: scaleY(0.3); } to { transform: scaleY(1); } }
@keyframes fsl-bar { from { transform: scaleY(0.45); } to { transform: scaleY(1); } }
`;

function roundButton(size: number, enabled: boolean): CSSProperties {
  return {
    width: size,
    height: size,
    borderRadius: "50%",
    border: 0,
    display: "inline-flex",
    alignItems: "center",
    justifyContent: "center",
    background: "var(--ov-ink)",
    color: "var(--ov-surface)",
    cursor: enabled ? "pointer" : "default",
    opacity: enabled ? 1 : 0.4,
    flexShrink: 0,
  };
}

export function FocusSoundPicker({ onClose }: { onClose: () => void }) {
  const t = useT();
  const p = usePlural();
  const fs = useFs();
  const [expanded, setExpanded] = useState<string | null>(null);
  const found = findFocusSound(fs.sound);
  const playing = fs.phase === "playing";

  const status = !found
    ? t("sounds.pick_ambience")
    : `${t(found.category.nameKey)} · ${fs.phase === "error" ? t("sounds.unavailable") : fs.phase === "loading" ? t("sounds.loading") : playing ? t("sounds.playing") : t("sounds.paused")}`;
  const canToggle = found !== null && fs.phase !== "loading";

  return (
    <DialogFrame
      portal
      layer={90}
      tint="#1a171440"
      {...STILL_BACKDROP}
      onClose={onClose}
      label={t("sounds.title")}
      marks={{ "data-dialog": "focus-sounds" }}
      panelClassName="fsl-dialog"
      panelStyle={{ width: 680, maxWidth: "calc(100vw - 32px)", maxHeight: "88vh", display: "flex", flexDirection: "column", background: "var(--ov-surface)", color: "var(--ov-ink)", borderRadius: 22, boxShadow: "var(--shadow-modal)", overflow: "hidden" }}
    >
      <style>{ANIMATIONS}</style>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", padding: "20px 24px 8px" }}>
        <h2 style={{ margin: 0, fontSize: 20, fontWeight: 650 }}>{t("sounds.title")}</h2>
        <button type="button" aria-label={t("common.close")} onClick={onClose} style={{ border: 0, background: "transparent", color: "var(--ov-text-2)", cursor: "pointer", padding: 6, borderRadius: 8, display: "inline-flex" }}>
          <CloseIcon />
        </button>
      </div>

      <div style={{ margin: "8px 24px 12px", padding: 16, borderRadius: 16, background: "var(--ov-card)", border: "1px solid var(--ov-line)" }}>
        <div style={{ display: "flex", alignItems: "center", gap: 14 }}>
          {found ? (
            <span style={{ width: 48, height: 48, borderRadius: 12, background: found.category.bg, color: found.category.fg, display: "inline-flex", alignItems: "center", justifyContent: "center", flexShrink: 0 }}>
              <CategoryGlyph icon={found.category.icon} size={22} />
            </span>
          ) : (
            <span style={{ width: 48, height: 48, borderRadius: 12, border: "1.5px dashed var(--ov-faint)", color: "var(--ov-muted)", display: "inline-flex", alignItems: "center", justifyContent: "center", flexShrink: 0 }}>
              <NoteIcon />
            </span>
          )}
          <div style={{ flex: 1, minWidth: 0 }}>
            <div className="fsl-now-name" style={{ fontSize: 16, fontWeight: 600, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{found ? found.sound.name : t("sounds.nothing_playing")}</div>
            <div className="fsl-now-status" style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2 }}>{status}</div>
          </div>
          <button type="button" className="fsl-toggle" aria-label={playing ? t("sounds.pause") : t("sounds.play")} disabled={!canToggle} onClick={fs.toggle} style={roundButton(44, canToggle)}>
            {playing ? <PauseIcon size={16} /> : <PlayIcon size={16} />}
          </button>
        </div>
        <div aria-hidden="true" style={{ display: "flex", alignItems: "flex-end", gap: 3, height: 44, marginTop: 12 }}>
          {BAR_HEIGHTS.map((height, i) => (
            <span key={i} style={{ flex: 1, height, borderRadius: 2, background: found ? found.category.fg : "var(--ov-track)", opacity: playing ? 0.85 : 0.35, transformOrigin: "bottom", animation: playing ? `fsl-bar ${0.7 + (i % 5) * 0.12}s ${(i % 7) * 0.05}s ease-in-out infinite alternate` : undefined }} />
          ))}
        </div>
        <label style={{ display: "flex", alignItems: "center", gap: 10, marginTop: 12, fontSize: 13, color: "var(--ov-text-2)" }}>
          <span>{t("sounds.volume")}</span>
          <input className="fsl-volume" type="range" min={0} max={100} step={1} value={Math.round(fs.vol * 100)} onChange={(event) => fs.setVol(Number(event.target.value) / 100)} style={{ flex: 1, accentColor: "var(--ov-accent)" }} />
        </label>
      </div>

      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", padding: "4px 24px 8px" }}>
        <span style={{ fontSize: 13, fontWeight: 600, color: "var(--ov-text-2)", textTransform: "uppercase", letterSpacing: 0.4 }}>{t("sounds.library")}</span>
        <button type="button" disabled={!fs.sound} onClick={fs.stop} style={{ border: 0, background: "transparent", color: fs.sound ? "var(--ov-accent-ink)" : "var(--ov-faint)", fontSize: 13, fontWeight: 600, cursor: fs.sound ? "pointer" : "default" }}>
          {t("sounds.turn_off")}
        </button>
      </div>

      <div style={{ overflowY: "auto", padding: "0 16px 18px" }}>
        {CATEGORIES.map((cat) => {
          const open = expanded === cat.id;
          const playsHere = playing && found?.category.id === cat.id;
          return (
            <div key={cat.id} style={{ borderRadius: 14, marginBottom: 4, background: open ? "var(--ov-card)" : "transparent" }}>
              <button type="button" className="fsl-category" aria-expanded={open} onClick={() => setExpanded(open ? null : cat.id)} style={{ width: "100%", display: "flex", alignItems: "center", gap: 12, padding: "10px 8px", border: 0, background: "transparent", color: "inherit", cursor: "pointer", textAlign: "left", borderRadius: 14 }}>
                <span style={{ width: 38, height: 38, borderRadius: 10, background: cat.bg, color: cat.fg, display: "inline-flex", alignItems: "center", justifyContent: "center", flexShrink: 0 }}>
                  <CategoryGlyph icon={cat.icon} />
                </span>
                <span style={{ flex: 1, minWidth: 0 }}>
                  <span style={{ display: "block", fontSize: 15, fontWeight: 600 }}>{t(cat.nameKey)}</span>
                  <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>
                    {t(cat.subtitleKey)} · {cat.sounds.length} {p("sounds.sounds", cat.sounds.length)}
                  </span>
                </span>
                <span style={{ color: playsHere ? cat.fg : "var(--ov-faint)", display: "inline-flex" }}>{playsHere ? <Equaliser colour={cat.fg} /> : <ChevronIcon open={open} />}</span>
              </button>
              {open && (
                <div style={{ padding: "0 8px 10px 58px" }}>
                  {cat.sounds.map((sound) => {
                    const current = fs.sound === sound.id;
                    const soundPlaying = current && playing;
                    const showTime = current && fs.phase === "idle" && fs.elapsed > 0;
                    return (
                      <button key={sound.id} type="button" className="fsl-sound" data-sound={sound.id} disabled={sound.pending} onClick={() => fs.pick(sound.id)} style={{ width: "100%", display: "flex", alignItems: "center", gap: 10, padding: "8px 10px", border: 0, borderRadius: 10, background: current ? "var(--ov-surface)" : "transparent", color: sound.pending ? "var(--ov-faint)" : "inherit", cursor: sound.pending ? "default" : "pointer", textAlign: "left", fontSize: 14 }}>
                        <span style={{ width: 14, display: "inline-flex", justifyContent: "center", color: cat.fg }}>{soundPlaying ? <Equaliser colour={cat.fg} /> : <span style={{ width: 6, height: 6, borderRadius: "50%", background: current ? cat.fg : "var(--ov-track)" }} />}</span>
                        <span style={{ flex: 1, fontWeight: current ? 600 : 500 }}>{sound.name}</span>
                        {sound.pending && <span style={{ fontSize: 11, fontWeight: 600, padding: "2px 8px", borderRadius: 999, background: "var(--ov-sunken)", color: "var(--ov-muted)" }}>{t("sounds.soon")}</span>}
                        {showTime && <span style={{ fontSize: 12, color: "var(--ov-muted)", fontVariantNumeric: "tabular-nums" }}>{formatElapsed(fs.elapsed)}</span>}
                      </button>
                    );
                  })}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </DialogFrame>
  );
}
