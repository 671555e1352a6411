export const texts = {
  en: {
    "help.title": "Help",
    "help.close": "Close the help",
  },
  fr: {
    "help.title": "Aide",
    "help.close": "Fermer l’aide",
  },
};
