// Texts of the question asked when the window is closed on a desktop without a tray.
export const texts = {
  en: {
    "close.title": "Keep Tallowen running?",
    "close.body": "This desktop shows no tray icon for Tallowen. If it quits now, your schedules won’t start any session until you open it again.",
    "close.reopen": "In the background Tallowen keeps working: start it again from your applications to bring the window back.",
    "close.background": "Keep running in the background",
    "close.quit": "Quit Tallowen",
  },
  fr: {
    "close.title": "Garder Tallowen en marche\u00a0?",
    "close.body": "Ce bureau n’affiche pas d’icône de Tallowen dans la zone de notification. S’il se ferme maintenant, tes plannings ne lanceront aucune session avant sa prochaine ouverture.",
    "close.reopen": "En arrière-plan, Tallowen continue de travailler\u00a0: relance-le depuis tes applications pour retrouver la fenêtre.",
    "close.background": "Garder en arrière-plan",
    "close.quit": "Quitter Tallowen",
  },
};
