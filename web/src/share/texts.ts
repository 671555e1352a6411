// Texts of the share card and its dialog.
const NB = "\u00a0";

export const texts = {
  en: {
    "share.share_title": "Share your focus",
    "share.share_close": "Close",
    "share.share_save": "Save image",
    "share.share_copy": "Copy",
    "share.share_saved": "Saved as {file}",
    "share.share_save_fail": "Couldn't save the image",
    "share.share_copied": "Copied",
    "share.share_copy_fail": "Couldn't copy — saved as {file}",
    "share.share_copy_save_fail": "Couldn't copy or save the image",
    "share.card_focused_for": "You stayed focused for",
    "share.card_blocked": "Blocked",
    "share.card_streak": "Streak",
    "share.card_devices": "Devices",
    "share.card_tagline": "Lock in. Get more done.",
  },
  fr: {
    "share.share_title": "Partage ta concentration",
    "share.share_close": "Fermer",
    "share.share_save": "Enregistrer l’image",
    "share.share_copy": "Copier",
    "share.share_saved": "Enregistrée sous {file}",
    "share.share_save_fail": "Impossible d’enregistrer l’image",
    "share.share_copied": "Copiée",
    "share.share_copy_fail": "Copie impossible — enregistrée sous {file}",
    "share.share_copy_save_fail": "Impossible de copier ou d’enregistrer l’image",
    "share.card_focused_for": "Ta concentration a duré",
    "share.card_blocked": "Bloqués",
    "share.card_streak": "Série",
    "share.card_devices": "Appareils",
    "share.card_tagline": `Concentre-toi. Avance plus${NB}!`,
  },
};
