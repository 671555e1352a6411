// Texts of the verification step for a build whose account service is on this computer (it sends no e-mail),
// and of the notice shown on the account screens when the account service cannot be reached.
export const texts = {
  en: {
    "verify.local_title": "Enter your verification code",
    "verify.local_sub": "Your account is kept on this computer, so no e-mail is sent: your 6-digit code for {email} is waiting here.",
    "verify.local_sub_nomail": "Your account is kept on this computer, so no e-mail is sent: your 6-digit code is waiting here.",
    "verify.local_where": "To see it, run tallowen-account-service --last-code in a terminal.",
    "verify.local_still_valid": "The code you have is still valid — no need to ask for another.",
    "verify.local_resent": "A new code is ready: run tallowen-account-service --last-code to see it.",
    "service.unreachable": "The account service can't be reached",
    "service.unreachable_why": "Signing in and creating an account need it. What went wrong:",
    "service.retry": "Try again",
    "service.retrying": "Trying again…",
  },
  fr: {
    "verify.local_title": "Saisis ton code de vérification",
    "verify.local_sub": "Ton compte est gardé sur cet ordinateur, aucun e-mail n’est envoyé : ton code à 6 chiffres pour {email} t’attend ici.",
    "verify.local_sub_nomail": "Ton compte est gardé sur cet ordinateur, aucun e-mail n’est envoyé : ton code à 6 chiffres t’attend ici.",
    "verify.local_where": "Pour le voir, lance tallowen-account-service --last-code dans un terminal.",
    "verify.local_still_valid": "Le code que tu as reste valable — inutile d’en demander un autre.",
    "verify.local_resent": "Un nouveau code est prêt : lance tallowen-account-service --last-code pour le voir.",
    "service.unreachable": "Le service de comptes est injoignable",
    "service.unreachable_why": "La connexion et la création de compte en ont besoin. Ce qui s’est passé :",
    "service.retry": "Réessayer",
    "service.retrying": "Nouvel essai…",
  },
};
