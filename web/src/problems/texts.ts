// Texts of the window problems: the local database set aside for a fresh one (with what of it was kept), in use
// by another program or not usable at all, sessions that could not be saved, a browser to restart for the block
// page, a browser whose address bar cannot be read.
export const texts = {
  en: {
    "problems.database_title": "Tallowen started with fresh local data",
    "problems.database_body":
      "Tallowen could not read its local database ({reason}), so it set the damaged file aside and created a new one. Blocklists, presets and schedules it could not keep come back from your account at the next sync, once you are signed in. Focus history that was never uploaded may be missing.",
    "problems.database_kept":
      "It copied into the new one what it could still read: {sessions} of your history and {values}.",
    "problems.database_kept_none": "Nothing in the damaged file could still be read.",
    "problems.kept_sessions.one": "{n} focus session",
    "problems.kept_sessions.other": "{n} focus sessions",
    "problems.kept_values.one": "{n} saved setting or list",
    "problems.kept_values.other": "{n} saved settings and lists",
    "problems.database_file": "The damaged copy was kept as {file}.",
    "problems.unavailable_title": "Tallowen is running without its local data",
    "problems.unavailable_body":
      "Tallowen could not use its local database ({reason}), so it runs without it. Your focus history is not being saved for now: the sessions you finish wait in the session file and join your history once Tallowen can use its database again. Settings changed in this run are not kept after Tallowen closes. Your blocking still works.",
    "problems.unavailable_file": "Check the file {file} and its folder (permissions, free space), then restart Tallowen.",
    "problems.in_use_body":
      "Another program was using Tallowen’s local database when Tallowen started ({reason}), so Tallowen left the file as it is and runs without it. Your focus history is not being saved for now: the sessions you finish wait in the session file and join your history once Tallowen can use its database again. Settings changed in this run are not kept after Tallowen closes. Your blocking still works.",
    "problems.in_use_file": "Close the program that has {file} open, then restart Tallowen.",
    "problems.sessions_title": "Your focus sessions could not be saved",
    "problems.sessions_body":
      "Tallowen could not write its session file ({error}). Running sessions stay in force while Tallowen runs, and it keeps trying to save them. Free some disk space so that they survive a restart.",
    "problems.browser_title": "Restart your browser to see the block page",
    "problems.browser_body":
      "Your browser was already open when this focus session began blocking sites, so Tallowen cannot send it to the block page: blocked sites just fail to load in it. Close every window of the browser and open it again, and blocked sites show the block page.",
    "problems.unwatched_title": "Tallowen cannot follow your browser",
    "problems.unwatched_body":
      "Your browser does not let Tallowen read its address bar, so Tallowen cannot send it to the block page. Blocked sites stay blocked in it all the same: they just fail to load instead of showing the block page.",
    "problems.ok": "OK",
  },
  fr: {
    "problems.database_title": "Tallowen a démarré avec des données locales neuves",
    "problems.database_body":
      "Tallowen n’a pas pu lire sa base de données locale ({reason}) : il a mis le fichier endommagé de côté et en a créé un nouveau. Les listes de blocage, préréglages et plannings qu’il n’a pas pu garder reviennent de ton compte à la prochaine synchronisation, dès que tu te connectes. L’historique de concentration jamais envoyé peut manquer.",
    "problems.database_kept":
      "Il a recopié dans la nouvelle base ce qu’il pouvait encore lire : {sessions} de ton historique et {values}.",
    "problems.database_kept_none": "Rien dans le fichier endommagé n’a pu être lu.",
    "problems.kept_sessions.one": "{n} session de concentration",
    "problems.kept_sessions.other": "{n} sessions de concentration",
    "problems.kept_values.one": "{n} réglage ou liste enregistré",
    "problems.kept_values.other": "{n} réglages et listes enregistrés",
    "problems.database_file": "La copie endommagée a été gardée sous le nom {file}.",
    "problems.unavailable_title": "Tallowen fonctionne sans ses données locales",
    "problems.unavailable_body":
      "Tallowen n’a pas pu utiliser sa base de données locale ({reason})\u00a0: il fonctionne sans elle. Ton historique de concentration n’est pas enregistré pour l’instant\u00a0: les sessions que tu termines attendent dans le fichier de sessions et rejoignent ton historique dès que Tallowen peut de nouveau utiliser sa base. Les réglages modifiés pendant cette utilisation ne sont pas gardés après la fermeture de Tallowen. Ton blocage fonctionne toujours.",
    "problems.unavailable_file": "Vérifie le fichier {file} et son dossier (droits d’accès, espace libre), puis redémarre Tallowen.",
    "problems.in_use_body":
      "Un autre programme utilisait la base de données locale de Tallowen à son démarrage ({reason})\u00a0: Tallowen a laissé le fichier tel quel et fonctionne sans lui. Ton historique de concentration n’est pas enregistré pour l’instant\u00a0: les sessions que tu termines attendent dans le fichier de sessions et rejoignent ton historique dès que Tallowen peut de nouveau utiliser sa base. Les réglages modifiés pendant cette utilisation ne sont pas gardés après la fermeture de Tallowen. Ton blocage fonctionne toujours.",
    "problems.in_use_file": "Ferme le programme qui a ouvert {file}, puis redémarre Tallowen.",
    "problems.sessions_title": "Tes sessions de concentration n’ont pas pu être enregistrées",
    "problems.sessions_body":
      "Tallowen n’a pas pu écrire son fichier de sessions ({error}). Les sessions en cours restent actives tant que Tallowen tourne, et il continue d’essayer de les enregistrer. Libère de l’espace disque pour qu’elles survivent à un redémarrage.",
    "problems.browser_title": "Redémarre ton navigateur pour voir la page de blocage",
    "problems.browser_body":
      "Ton navigateur était déjà ouvert quand cette session de concentration a commencé à bloquer des sites\u00a0: Tallowen ne peut donc pas l’envoyer vers la page de blocage, et les sites bloqués n’y chargent simplement pas. Ferme toutes les fenêtres du navigateur puis rouvre-le\u00a0: les sites bloqués afficheront la page de blocage.",
    "problems.unwatched_title": "Tallowen ne peut pas suivre ton navigateur",
    "problems.unwatched_body":
      "Ton navigateur ne laisse pas Tallowen lire sa barre d’adresse\u00a0: Tallowen ne peut donc pas l’envoyer vers la page de blocage. Les sites bloqués y restent bloqués malgré tout\u00a0: au lieu d’afficher la page de blocage, ils ne se chargent simplement pas.",
    "problems.ok": "D’accord",
  },
};
