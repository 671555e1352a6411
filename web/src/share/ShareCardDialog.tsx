import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { useFocusTrap } from "../dialog";
import { useLanguage, useT } from "../i18n";
import { Overlay } from "../screens/Overlay";
import mascotUrl from "./mascot.svg";
import { CARD_HEIGHT, CARD_WIDTH, cardScale, drawShareCard, shareCardData, type Mascot } from "./shareCard";

export interface ShareCardDialogProps {
  focusSeconds: number;
  blocked: number;
  streak: number;
  devices: number;
  onClose: () => void;
}

export const SHARE_FILE_NAME = "tallowen-focus.png";
const MESSAGE_MS = 1_900;

function loadMascot(): Promise<Mascot | null> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ image, width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve(null);
    image.src = mascotUrl;
  });
}

async function serifReady(): Promise<void> {
  try {
    await document.fonts.load('600 42px "EB Garamond"');
    await document.fonts.ready;
  } catch {
    // The card is drawn with the fallback serif.
  }
}

function canvasBlob(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("no image"))), "image/png"));
}

/** The card of a finished session, to save as a picture or copy to the clipboard. */
export function ShareCardDialog({ focusSeconds, blocked, streak, devices, onClose }: ShareCardDialogProps) {
  const t = useT();
  const language = useLanguage();
  const canvas = useRef<HTMLCanvasElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const trapTab = useFocusTrap(panel);
  const [message, setMessage] = useState<string | null>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const data = shareCardData({ focusSeconds, blocked, streak, devices }, t, language, new Date());

  useEffect(
    () => () => {
      if (messageTimer.current) clearTimeout(messageTimer.current);
    },
    [],
  );

  const dataKey = JSON.stringify(data);
  useEffect(() => {
    const target = canvas.current;
    if (!target) return;
    const scale = cardScale(window.devicePixelRatio);
    const card = JSON.parse(dataKey) as typeof data;
    drawShareCard(target, card, null, scale);
    let open = true;
    void Promise.all([loadMascot(), serifReady()]).then(([mascot]) => {
      if (open) drawShareCard(target, card, mascot, scale);
    });
    return () => {
      open = false;
    };
  }, [dataKey]);

  const show = (text: string) => {
    setMessage(text);
    if (messageTimer.current) clearTimeout(messageTimer.current);
    messageTimer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  };

  // The card is saved at most once per opening: a second Save, or a Copy that falls back to saving, writes no
  // second picture.
  const saved = useRef<Promise<boolean> | null>(null);
  const saveOnce = (): Promise<boolean> => {
    if (saved.current) return saved.current;
    if (!isDesktop || !canvas.current) return Promise.resolve(false);
    const url = canvas.current.toDataURL("image/png");
    const dataB64 = url.slice(url.indexOf(",") + 1);
    const attempt = invokeCommand("save_share_image", { fileName: SHARE_FILE_NAME, dataB64 }).then(
      () => true,
      () => false,
    );
    saved.current = attempt;
    // A failed save may be tried again.
    void attempt.then((done) => {
      if (!done && saved.current === attempt) saved.current = null;
    });
    return attempt;
  };

  const save = async () => {
    show(t((await saveOnce()) ? "afs.share_saved" : "afs.share_save_fail"));
  };

  const copy = async () => {
    try {
      const blob = await canvasBlob(canvas.current!);
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      show(t("afs.share_copied"));
    } catch {
      // The failure's message tells what happened instead, once the picture is saved.
      show(t((await saveOnce()) ? "afs.share_copy_fail" : "afs.share_copy_save_fail"));
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      event.preventDefault();
      onClose();
      return;
    }
    trapTab(event);
  };

  // Drawn over the whole window: within the focus page the backdrop would leave the sidebar uncovered.
  return (
    <Overlay>
      <div
        onMouseDown={(event) => {
          if (event.target === event.currentTarget) onClose();
        }}
        style={{ position: "fixed", inset: 0, zIndex: 200, background: "rgba(26,23,20,0.45)", display: "flex", alignItems: "center", justifyContent: "center" }}
      >
        <div
          ref={panel}
          role="dialog"
          aria-modal="true"
          aria-label={t("afs.share_title")}
          tabIndex={-1}
          onKeyDown={onKeyDown}
          style={{ position: "relative", background: "var(--ov-surface)", borderRadius: 22, padding: "20px 24px 24px", boxShadow: "var(--shadow-modal)", outline: "none", animation: "ov-pop-in 0.22s var(--ease-soft)" }}
        >
          <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: 16, gap: 16 }}>
            <h2 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 22, fontWeight: 600, color: "var(--ov-ink)" }}>{t("afs.share_title")}</h2>
            <button type="button" aria-label={t("afs.share_close")} onClick={onClose} style={{ width: 30, height: 30, borderRadius: 15, border: 0, background: "var(--ov-sunken)", color: "var(--ov-text-2)", fontSize: 17, cursor: "pointer" }}>
              ×
            </button>
          </div>
          <canvas
            ref={canvas}
            role="img"
            aria-label={`${data.labels.focusedFor} ${data.focus}`}
            style={{ display: "block", width: CARD_WIDTH, height: CARD_HEIGHT, borderRadius: 20 }}
          />
          <div style={{ display: "flex", gap: 10, marginTop: 16 }}>
            <button type="button" className="ov-btn" data-action="save" onClick={() => void save()} style={{ ...buttonStyle, background: "var(--ov-ink)", color: "#fff", border: 0 }}>
              {t("afs.share_save")}
            </button>
            <button type="button" className="ov-btn" data-action="copy" onClick={() => void copy()} style={buttonStyle}>
              {t("afs.share_copy")}
            </button>
          </div>
          {message && (
            // Above the panel, so that it covers neither the title nor the card.
            <div role="status" style={{ position: "absolute", bottom: "calc(100% + 12px)", left: "50%", transform: "translateX(-50%)", background: "var(--ov-ink)", color: "#fff", borderRadius: 999, padding: "8px 16px", fontSize: 13, fontWeight: 600, whiteSpace: "nowrap", boxShadow: "var(--shadow-md)" }}>
              {message}
            </div>
          )}
        </div>
      </div>
    </Overlay>
  );
}

const buttonStyle = { flex: 1, height: 42, borderRadius: 12, border: "1px solid var(--ov-hairline-strong)", background: "var(--ov-surface)", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, cursor: "pointer" } as const;
