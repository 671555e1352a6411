export const texts = {
  en: {
    "tuto.button": "Tuto",
    "tuto.aria": "Watch the tutorial",
    "tuto.title": "Quick tutorial",
    "tuto.sub": "A short, silent walkthrough of this page.",
    "tuto.close": "Close the tutorial",
  },
  fr: {
    "tuto.button": "Tuto",
    "tuto.aria": "Regarder le tutoriel",
    "tuto.title": "Tutoriel express",
    "tuto.sub": "Une courte présentation muette de cette page.",
    "tuto.close": "Fermer le tutoriel",
  },
};
