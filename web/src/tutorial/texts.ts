export const texts = {
  en: {
    "tutorial.button": "Tuto",
    "tutorial.aria": "Watch the tutorial",
    "tutorial.title": "Quick tutorial",
    "tutorial.sub": "A short, silent walkthrough of this page.",
    "tutorial.close": "Close the tutorial",
  },
  fr: {
    "tutorial.button": "Tuto",
    "tutorial.aria": "Regarder le tutoriel",
    "tutorial.title": "Tutoriel express",
    "tutorial.sub": "Une courte présentation muette de cette page.",
    "tutorial.close": "Fermer le tutoriel",
  },
};
