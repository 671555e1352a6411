import { useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { fill, useLanguage, useT } from "../i18n";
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
  // second picture. The answer is the saved file's path, or null when it could not be saved.
  const saved = useRef<Promise<string | null> | null>(null);
  const saveOnce = (): Promise<string | null> => {
    if (saved.current) return saved.current;
    if (!isDesktop || !canvas.current) return Promise.resolve(null);
    const url = canvas.current.toDataURL("image/png");
    const dataB64 = url.slice(url.indexOf(",") + 1);
    const attempt = invokeCommand<unknown>("save_share_image", { fileName: SHARE_FILE_NAME, dataB64 }).then(
      (path) => (typeof path === "string" && path !== "" ? path : SHARE_FILE_NAME),
      () => null,
    );
    saved.current = attempt;
    // A failed save may be tried again.
    void attempt.then((path) => {
      if (path === null && saved.current === attempt) saved.current = null;
    });
    return attempt;
  };

  const save = async () => {
    const path = await saveOnce();
    show(path === null ? t("share.share_save_fail") : fill(t("share.share_saved"), { file: path }));
  };

  // The clipboard takes a picture only during the click that asked for it: the item goes to the clipboard at
  // once, holding the picture while it is still being encoded (a write after an await is refused).
  const copy = async () => {
    try {
      await navigator.clipboard.write([new ClipboardItem({ "image/png": canvasBlob(canvas.current!) })]);
      show(t("share.share_copied"));
    } catch {
      // The failure's message tells what happened instead, once the picture is saved.
      const path = await saveOnce();
      show(path === null ? t("share.share_copy_save_fail") : fill(t("share.share_copy_fail"), { file: path }));
    }
  };

  // Drawn over the whole window: within the focus page the backdrop would leave the sidebar uncovered.
  return (
    <DialogFrame
      portal
      layer={200}
      tint="rgba(26,23,20,0.45)"
      {...STILL_BACKDROP}
      onClose={onClose}
      label={t("share.share_title")}
      marks={{ "data-dialog": "share" }}
      panelStyle={{ position: "relative", background: "var(--ov-surface)", borderRadius: 22, padding: "20px 24px 24px", boxShadow: "var(--shadow-modal)" }}
    >
      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: 16, gap: 16 }}>
        <h2 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 22, fontWeight: 600, color: "var(--ov-ink)" }}>{t("share.share_title")}</h2>
        <button type="button" aria-label={t("share.share_close")} onClick={onClose} style={{ width: 30, height: 30, borderRadius: 15, border: 0, background: "var(--ov-sunken)", color: "var(--ov-text-2)", fontSize: 17, cursor: "pointer" }}>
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
          {t("share.share_save")}
        </button>
        <button type="button" className="ov-btn" data-action="copy" onClick={() => void copy()} style={buttonStyle}>
          {t("share.share_copy")}
        </button>
      </div>
      {message && (
        // Above the panel, so that it covers neither the title nor the card.
        <div role="status" style={{ position: "absolute", bottom: "calc(100% + 12px)", left: "50%", transform: "translateX(-50%)", width: "max-content", maxWidth: "min(480px, 92vw)", boxSizing: "border-box", background: "var(--ov-ink)", color: "#fff", borderRadius: 18, padding: "8px 16px", fontSize: 13, fontWeight: 600, textAlign: "center", overflowWrap: "anywhere", boxShadow: "var(--shadow-md)" }}>
          {message}
        </div>
      )}
    </DialogFrame>
  );
}

const buttonStyle = { flex: 1, height: 42, borderRadius: 12, border: "1px solid var(--ov-hairline-strong)", background: "var(--ov-surface)", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, cursor: "pointer" } as const;
