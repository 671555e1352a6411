// The share card: what it shows and how it is drawn on a canvas, in card units of 302 x 330.
import { formatHoursMinutes } from "../display";
import { formatDate, type Language } from "../i18n";

export const CARD_WIDTH = 302;
export const CARD_HEIGHT = 330;

export interface ShareCardData {
  focus: string;
  blocked: string;
  streak: string;
  devices: string;
  date: string;
  labels: { focusedFor: string; blocked: string; streak: string; devices: string; tagline: string };
}

export interface ShareFigures {
  focusSeconds: number;
  blocked: number;
  streak: number;
  devices: number;
}

/** Anything with a size and a 2D context: the page's canvas, or a test's. */
export interface CardCanvas {
  width: number;
  height: number;
  getContext(kind: "2d"): CanvasRenderingContext2D | null;
}

/** A picture drawn above the texts, with its natural size. */
export interface Mascot {
  image: CanvasImageSource;
  width: number;
  height: number;
}

const PAPER = "#efeae0";
const INK = "#1a1714";
const MUTED = "#8a8175";
const FAINT = "#b3aa9b";
const LINE = "rgba(26,23,20,0.12)";
const RED = "#a42b1b";
const SANS = '"Figtree", system-ui, sans-serif';
const SERIF = '"EB Garamond", Georgia, serif';
const WORDMARK = "Tallowen";
const WORDMARK_SUFFIX = ".";

export function shareCardData(figures: ShareFigures, t: (key: string) => string, language: Language, today: Date): ShareCardData {
  const date = formatDate(today, { day: "numeric", month: "short", year: "numeric" }, language);
  return {
    focus: formatHoursMinutes(figures.focusSeconds),
    blocked: String(figures.blocked),
    streak: String(figures.streak),
    devices: String(figures.devices),
    date,
    labels: {
      focusedFor: t("share.card_focused_for"),
      blocked: t("share.card_blocked"),
      streak: t("share.card_streak"),
      devices: t("share.card_devices"),
      tagline: t("share.card_tagline"),
    },
  };
}

/** The canvas scale for a display: at least 3, else the pixel ratio rounded up. */
export function cardScale(pixelRatio: number): number {
  return Math.max(3, Math.ceil(Number.isFinite(pixelRatio) ? pixelRatio : 1));
}

function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

/** The padlock, drawn in a 24-unit box scaled to the given height. */
function lockGlyph(ctx: CanvasRenderingContext2D, x: number, y: number, size: number): void {
  const factor = size / 24;
  ctx.save();
  ctx.translate(x, y);
  ctx.scale(factor, factor);
  ctx.strokeStyle = RED;
  ctx.lineWidth = 2 / factor > 2.6 ? 2.6 : 2;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  roundedRect(ctx, 4, 11, 16, 10, 2);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(8, 11);
  ctx.lineTo(8, 8);
  ctx.arc(12, 8, 4, Math.PI, 0);
  ctx.lineTo(16, 11);
  ctx.stroke();
  ctx.restore();
}

function text(ctx: CanvasRenderingContext2D, value: string, x: number, y: number, font: string, color: string, align: CanvasTextAlign): void {
  ctx.font = font;
  ctx.fillStyle = color;
  ctx.textAlign = align;
  ctx.textBaseline = "alphabetic";
  ctx.fillText(value, x, y);
}

export function drawShareCard(canvas: CardCanvas, data: ShareCardData, mascot: Mascot | null, scale = 3): void {
  canvas.width = CARD_WIDTH * scale;
  canvas.height = CARD_HEIGHT * scale;
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.clearRect(0, 0, CARD_WIDTH, CARD_HEIGHT);

  roundedRect(ctx, 0.5, 0.5, 301, 329, 20);
  ctx.fillStyle = PAPER;
  ctx.fill();
  ctx.strokeStyle = "rgba(26,23,20,0.08)";
  ctx.lineWidth = 1;
  ctx.stroke();

  lockGlyph(ctx, 22, 16, 16);
  text(ctx, WORDMARK, 44, 29, `700 14px ${SANS}`, INK, "left");
  text(ctx, WORDMARK_SUFFIX, 44 + ctx.measureText(WORDMARK).width, 29, `700 14px ${SANS}`, RED, "left");
  text(ctx, data.date, 280, 28, `600 11px ${SANS}`, MUTED, "right");

  const glow = ctx.createRadialGradient(151, 102, 0, 151, 102, 62);
  glow.addColorStop(0, "rgba(164,43,27,0.12)");
  glow.addColorStop(1, "rgba(164,43,27,0)");
  ctx.fillStyle = glow;
  ctx.fillRect(89, 40, 124, 124);
  roundedRect(ctx, 117, 162, 68, 10, 5);
  ctx.fillStyle = "rgba(26,23,20,0.10)";
  ctx.fill();

  if (mascot && mascot.height > 0) {
    const width = (mascot.width / mascot.height) * 126;
    ctx.drawImage(mascot.image, 151 - width / 2, 44, width, 126);
  }

  text(ctx, data.labels.focusedFor, 151, 196, `600 12.5px ${SANS}`, MUTED, "center");
  text(ctx, data.focus, 151, 240, `600 42px ${SERIF}`, INK, "center");

  const columns: [string, string][] = [
    [data.blocked, data.labels.blocked],
    [data.streak, data.labels.streak],
    [data.devices, data.labels.devices],
  ];
  columns.forEach(([value, label], i) => {
    const x = 22 + 86 * i + 43;
    ctx.font = `700 19px ${SANS}`;
    if (i === 1) {
      lockGlyph(ctx, x - ctx.measureText(value).width / 2 - 17, 258, 13);
      text(ctx, value, x + 8, 270, `700 19px ${SANS}`, INK, "center");
    } else {
      text(ctx, value, x, 270, `700 19px ${SANS}`, INK, "center");
    }
    text(ctx, label.toUpperCase(), x, 285, `700 9.5px ${SANS}`, MUTED, "center");
  });

  ctx.strokeStyle = LINE;
  ctx.lineWidth = 1;
  for (const x of [108.5, 194.5]) {
    ctx.beginPath();
    ctx.moveTo(x, 250);
    ctx.lineTo(x, 280);
    ctx.stroke();
  }

  text(ctx, data.labels.tagline, 151, 308, `600 11px ${SANS}`, FAINT, "center");
}
