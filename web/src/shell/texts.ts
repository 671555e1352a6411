// Texts of the question asked when the window is closed on a desktop without a tray.
export const texts = {
  en: {
    "shell.title": "Keep Tallowen running?",
    "shell.body": "This desktop shows no tray icon for Tallowen. If it quits now, your schedules won’t start any session until you open it again.",
    "shell.reopen": "In the background Tallowen keeps working: start it again from your applications to bring the window back.",
    "shell.background": "Keep running in the background",
    "shell.quit": "Quit Tallowen",
  },
  fr: {
    "shell.title": "Garder Tallowen en marche\u00a0?",
    "shell.body": "Ce bureau n’affiche pas d’icône de Tallowen dans la zone de notification. S’il se ferme maintenant, tes plannings ne lanceront aucune session avant sa prochaine ouverture.",
    "shell.reopen": "En arrière-plan, Tallowen continue de travailler\u00a0: relance-le depuis tes applications pour retrouver la fenêtre.",
    "shell.background": "Garder en arrière-plan",
    "shell.quit": "Quitter Tallowen",
  },
};
