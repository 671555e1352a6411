// The history section's own table, chosen by the interface language; placeholders are replaced as plain text.
export const HISTORY_TEXTS = {
  en: {
    title: "Session history",
    day: "Day",
    week: "Week",
    month: "Month",
    year: "Year",
    previous: "Previous period",
    next: "Next period",
    today: "Today",
    date: "Go to a date",
    twoWeeks: "2 weeks ago",
    threeWeeks: "3 weeks ago",
    lastMonth: "Last month",
    lastYear: "Last year",
    periods: "History period",
    shortcuts: "Jump back",
    activeDays: "Active days",
    focus: "Measured focus",
    sessions: "Sessions",
    average: "Average measured session",
    longest: "Longest measured session",
    empty: "No saved sessions in this period. Choose another date to explore your history.",
    scope: "Saved sessions on this device, grouped by their start date in your current time zone. Weeks start on Monday.",
    blockers: "Recorded blocks",
    blockerDetail: "{apps} · {sites}",
    redirectsUnknown: "— browser redirects",
    currentStreak: "Ongoing streak",
    bestStreak: "Best saved streak",
    periodStreak: "Best streak in period",
    streakNote:
      "Consecutive days with at least one completed session. An ongoing streak can continue from yesterday. Best saved streak uses all history on this device.",
  },
  fr: {
    title: "Historique des sessions",
    day: "Jour",
    week: "Semaine",
    month: "Mois",
    year: "Année",
    previous: "Période précédente",
    next: "Période suivante",
    today: "Aujourd’hui",
    date: "Aller à une date",
    twoWeeks: "Il y a 2 semaines",
    threeWeeks: "Il y a 3 semaines",
    lastMonth: "Le mois dernier",
    lastYear: "L’année dernière",
    periods: "Période de l’historique",
    shortcuts: "Remonter dans le temps",
    activeDays: "Jours actifs",
    focus: "Concentration mesurée",
    sessions: "Sessions",
    average: "Moyenne des sessions mesurées",
    longest: "Plus longue session mesurée",
    empty: "Aucune session enregistrée sur cette période. Choisis une autre date pour explorer ton historique.",
    scope: "Sessions enregistrées sur cet appareil, regroupées par date de début dans ton fuseau actuel. Les semaines commencent le lundi.",
    blockers: "Blocages enregistrés",
    blockerDetail: "{apps} · {sites}",
    redirectsUnknown: "— redirections web",
    currentStreak: "Série en cours",
    bestStreak: "Meilleure série enregistrée",
    periodStreak: "Meilleure série de la période",
    streakNote:
      "Jours consécutifs avec au moins une session terminée. La série en cours peut se prolonger depuis hier. Le record utilise tout l’historique de cet appareil.",
  },
} as const;

// The texts that carry a count, in their plural forms; "{n}" is the count.
export const HISTORY_COUNTS = {
  en: {
    completed: { one: "{n} completed · {percent}%", other: "{n} completed · {percent}%" },
    shown: { one: "Showing {n} session out of {total}", other: "Showing {n} sessions out of {total}" },
    dayShown: { one: "{n} shown", other: "{n} shown" },
    legacy: {
      one: "{n} older session recorded elapsed time only ({time}). It is excluded from measured focus, its average and longest session.",
      other: "{n} older sessions recorded elapsed time only ({time}). They are excluded from measured focus, its average and longest session.",
    },
    appClosures: { one: "{n} app closure", other: "{n} app closures" },
    redirects: { one: "{n} browser redirect", other: "{n} browser redirects" },
    coverage: {
      one: "Browser counts recorded for {n} session out of {total}. DNS blocks are not counted; shared interventions can appear in more than one session.",
      other: "Browser counts recorded for {n} sessions out of {total}. DNS blocks are not counted; shared interventions can appear in more than one session.",
    },
    streak: { one: "{n} day", other: "{n} days" },
  },
  fr: {
    completed: { one: "{n} terminée · {percent}\u00a0%", other: "{n} terminées · {percent}\u00a0%" },
    shown: { one: "{n} session affichée sur {total}", other: "{n} sessions affichées sur {total}" },
    dayShown: { one: "{n} affichée", other: "{n} affichées" },
    legacy: {
      one: "{n} ancienne session ne contient que le temps écoulé ({time}). Elle est exclue de la concentration mesurée, de sa moyenne et du record de durée.",
      other: "{n} anciennes sessions ne contiennent que le temps écoulé ({time}). Elles sont exclues de la concentration mesurée, de sa moyenne et du record de durée.",
    },
    appClosures: { one: "{n} fermeture d’app", other: "{n} fermetures d’apps" },
    redirects: { one: "{n} redirection web", other: "{n} redirections web" },
    coverage: {
      one: "Compteur web enregistré pour {n} session sur {total}. Les blocages DNS ne sont pas comptés\u00a0; une intervention partagée peut figurer dans plusieurs sessions.",
      other: "Compteur web enregistré pour {n} sessions sur {total}. Les blocages DNS ne sont pas comptés\u00a0; une intervention partagée peut figurer dans plusieurs sessions.",
    },
    streak: { one: "{n} jour", other: "{n} jours" },
  },
} as const;

export type HistoryCountKey = keyof (typeof HISTORY_COUNTS)["en"];

export type HistoryTextKey = keyof (typeof HISTORY_TEXTS)["en"];
