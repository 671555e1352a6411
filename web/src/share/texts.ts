// Texts of the share card and its dialog.
const NB = "\u00a0";

export const texts = {
  en: {
    "afs.share_title": "Share your focus",
    "afs.share_close": "Close",
    "afs.share_save": "Save image",
    "afs.share_copy": "Copy",
    "afs.share_saved": "Saved as {file}",
    "afs.share_save_fail": "Couldn't save the image",
    "afs.share_copied": "Copied",
    "afs.share_copy_fail": "Couldn't copy — saved as {file}",
    "afs.share_copy_save_fail": "Couldn't copy or save the image",
    "afs.card_focused_for": "You stayed focused for",
    "afs.card_blocked": "Blocked",
    "afs.card_streak": "Streak",
    "afs.card_devices": "Devices",
    "afs.card_tagline": "Lock in. Get more done.",
  },
  fr: {
    "afs.share_title": "Partage ta concentration",
    "afs.share_close": "Fermer",
    "afs.share_save": "Enregistrer l’image",
    "afs.share_copy": "Copier",
    "afs.share_saved": "Enregistrée sous {file}",
    "afs.share_save_fail": "Impossible d’enregistrer l’image",
    "afs.share_copied": "Copiée",
    "afs.share_copy_fail": "Copie impossible — enregistrée sous {file}",
    "afs.share_copy_save_fail": "Impossible de copier ou d’enregistrer l’image",
    "afs.card_focused_for": "Ta concentration a duré",
    "afs.card_blocked": "Bloqués",
    "afs.card_streak": "Série",
    "afs.card_devices": "Appareils",
    "afs.card_tagline": `Concentre-toi. Avance plus${NB}!`,
  },
};
