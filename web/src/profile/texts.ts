export const texts = {
  en: {
    "delacct.row_title": "Delete my account",
    "delacct.row_sub": "Erases your account and everything tied to it, on every device. This cannot be undone.",
    "delacct.button": "Delete my account…",
    "delacct.title": "Delete your account?",
    "delacct.body":
      "Your account and everything tied to it — devices, schedules, focus history, stats — will be deleted immediately, for good.",
    "delacct.type_label": "Type {word} to confirm",
    "delacct.word": "DELETE",
    "delacct.confirm": "Delete my account forever",
    "delacct.working": "Deleting…",
    "delacct.failed": "The account could not be deleted — check your connection and try again. Nothing was changed.",
    "delacct.done": "Your account has been deleted.",
  },
  fr: {
    "delacct.row_title": "Supprimer mon compte",
    "delacct.row_sub": "Efface ton compte et tout ce qui y est lié, sur tous tes appareils. C’est irréversible.",
    "delacct.button": "Supprimer mon compte…",
    "delacct.title": "Supprimer ton compte\u00a0?",
    "delacct.body":
      "Ton compte et tout ce qui y est lié — appareils, plannings, historique de concentration, statistiques — seront supprimés immédiatement et définitivement.",
    "delacct.type_label": "Tape {word} pour confirmer",
    "delacct.word": "SUPPRIMER",
    "delacct.confirm": "Supprimer mon compte pour toujours",
    "delacct.working": "Suppression…",
    "delacct.failed": "Le compte n’a pas pu être supprimé — vérifie ta connexion et réessaie. Rien n’a été modifié.",
    "delacct.done": "Ton compte a été supprimé.",
  },
};
