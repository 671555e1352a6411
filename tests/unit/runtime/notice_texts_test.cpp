// The backend's own texts in both interface languages: every notice as a table of cases, the counts that agree
// with their number (French reads 0 and 1 in the singular), and none of them speaks of Windows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "runtime/notice_texts.hpp"

namespace tallowen::runtime {
namespace {

using platform::Language;
using records::InviteDelivery;

TEST(NoticeTexts, LanguageCodes) {
  EXPECT_EQ(parse_language("fr"), Language::fr);
  for (const char* other : {"en", "", "FR", "fr-FR", "de"}) EXPECT_EQ(parse_language(other), Language::en) << other;
}

TEST(NoticeTexts, EveryNoticeInFrench) {
  struct Case {
    NoticeText text;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {session_started_notice(Language::fr, "Révisions"), "Concentration lancée", "C’est parti pour «\u00a0Révisions\u00a0»."},
      {session_complete_notice(Language::fr, "Révisions"), "Session terminée", "«\u00a0Révisions\u00a0» est finie — le cadenas s’ouvre."},
      {halfway_notice(Language::fr), "À mi-chemin", "Tu es à la moitié — continue."},
      {last_five_minutes_notice(Language::fr), "Plus que 5 minutes", "Presque fini — le cadenas s’ouvre bientôt."},
      {room_started_notice(Language::fr, "Maths"), "Salle d’étude lancée", "«\u00a0Maths\u00a0» démarre avec ta salle."},
      {room_block_notice(Language::fr, "Ana", true), "Salle d’étude", "Tallowen a empêché Ana d’ouvrir un site web."},
      {room_block_notice(Language::fr, "", false), "Salle d’étude", "Tallowen a empêché quelqu’un de ta salle d’ouvrir une app."},
      {weekly_report_notice(Language::fr, 5400, 3, 2), "Ta semaine de concentration",
       "La semaine dernière\u00a0: 1 h 30 min de concentration \u00b7 3 sessions \u00b7 série de 2 jours."},
      {weekly_report_notice(Language::fr, 59, 1, 0), "Ta semaine de concentration",
       "La semaine dernière\u00a0: 0 h 0 min de concentration \u00b7 1 session \u00b7 série de 0 jour."},
      {update_installing_notice(Language::fr, "0.3.54"), "Mise à jour de Tallowen vers la 0.3.54",
       "Ton système va peut-être te demander une autorisation."},
      {updated_notice(Language::fr, "0.3.54"), "Tallowen est à jour", "Tu utilises maintenant la version 0.3.54."},
      {focus_invite_notice(Language::fr, "Portable", 30), "Portable a lancé une concentration", "30 min \u00b7 ouvre Tallowen pour rejoindre."},
      {focus_invite_notice(Language::fr, "", 1), "Un autre appareil a lancé une concentration", "1 min \u00b7 ouvre Tallowen pour rejoindre."},
      {invite_unconfirmed_notice(Language::fr), "Résultat de l’invitation non confirmé",
       "Ta concentration continue. Le résultat de l’invitation n’a pas pu être confirmé. Une réponse lente l’a peut-être "
       "quand même créée\u00a0; vérifie Tallowen sur les appareils choisis."},
      {orders_refused_notice(Language::fr, "trop de sites", 3), "Blocages refusés par le service de blocage",
       "Le service de blocage a refusé les blocages de tes sessions\u00a0: «\u00a0trop de sites\u00a0». Des programmes ou "
       "des sites risquent de ne pas être bloqués."},
      {browser_restart_notice(Language::fr), "Redémarre ton navigateur pour voir la page de blocage",
       "Il était déjà ouvert quand le blocage a commencé\u00a0: les sites bloqués n’y chargent simplement pas. Ferme "
       "toutes ses fenêtres puis rouvre-le."},
      {browser_unwatched_notice(Language::fr), "Tallowen ne peut pas suivre ce navigateur",
       "Il ne laisse pas Tallowen lire sa barre d’adresse\u00a0: les sites bloqués y restent bloqués, mais au lieu de la "
       "page de blocage, ils ne se chargent tout simplement pas."},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(each.text.title, each.title);
    EXPECT_EQ(each.text.body, each.body);
  }
  EXPECT_EQ(focus_invite_inbox_body(Language::fr),
            "Choisis ce que cet ordinateur doit bloquer avant de rejoindre. Le temps restant est vérifié quand tu rejoins.");
  EXPECT_EQ(tray_texts(Language::fr).show, "Ouvrir Tallowen");
  EXPECT_EQ(tray_texts(Language::fr).quit, "Quitter Tallowen");
  EXPECT_EQ(program_picker_texts(Language::fr).title, "Choisis un programme à bloquer");
}

TEST(NoticeTexts, EnglishKeepsItsTextsAndCountsAgree) {
  EXPECT_EQ(session_complete_notice(Language::en, "Deep work").body, "\u201cDeep work\u201d is done — the shackle is open.");
  EXPECT_EQ(room_block_notice(Language::en, "", false).body, "Someone in your room was blocked from opening an app.");
  EXPECT_EQ(weekly_report_notice(Language::en, 5400, 3, 2).body, "Last week: 1h 30m focused \u00b7 3 sessions \u00b7 2-day streak.");
  EXPECT_EQ(weekly_report_notice(Language::en, 0, 1, 1).body, "Last week: 0h 0m focused \u00b7 1 session \u00b7 1-day streak.");
  EXPECT_EQ(focus_invite_notice(Language::en, "", 2).title, "Another device started a focus");
  EXPECT_EQ(program_picker_texts(Language::en).title, "Choose a program to block");
  EXPECT_EQ(orders_refused_notice(Language::en, "too many sites", 3).body,
            "The blocker service refused your sessions' blocks: \u201ctoo many sites\u201d. Some programs or sites may "
            "not be blocked.");
  EXPECT_EQ(browser_restart_notice(Language::en).title, "Restart your browser to see the block page");
  EXPECT_EQ(browser_unwatched_notice(Language::en).body,
            "It does not let Tallowen read its address bar. Blocked sites stay blocked in it, but they fail to load "
            "instead of showing the block page.");
}

// A refusal of the sessions' orders, by what the service refused: over its count of sites (of one person, of one
// order or of this computer), the orders whole for another reason, the sites alone, or something else.
TEST(NoticeTexts, OrdersRefusedSaysWhatIsBlockedInBothLanguages) {
  struct Case {
    const char* reason;
    std::size_t sites;
    const char* english_title;
    const char* english;
    const char* french_title;
    const char* french;
  };
  const Case cases[] = {
      {"orders refused: more than 2048 sites of one user", 12'345, "Nothing is blocked: too many sites",
       "Your sessions ask to block 12,345 sites, more than the 2,048 one person can block at once, so the blocker service "
       "refused them whole: none of their programs or sites is blocked. Remove sites, or split the list and block its "
       "parts at different times.",
       "Rien n’est bloqué\u00a0: trop de sites",
       "Tes sessions demandent de bloquer 12\u202f345 sites, plus que les 2\u202f048 qu’une personne peut bloquer en même "
       "temps\u00a0: le service de blocage les a refusées en bloc, et aucun de leurs programmes ni de leurs sites n’est "
       "bloqué. Retire des sites, ou sépare la liste et bloque ses parties à des moments différents."},
      // Sites still locked from before count too: the count asked now may be within the limit.
      {"orders refused: more than 2048 sites of one user", 2'000, "Nothing is blocked: too many sites",
       "Your sessions ask to block more sites than the 2,048 one person can block at once, so the blocker service "
       "refused them whole: none of their programs or sites is blocked. Remove sites, or split the list and block its "
       "parts at different times.",
       "Rien n’est bloqué\u00a0: trop de sites",
       "Tes sessions demandent de bloquer plus de sites que les 2\u202f048 qu’une personne peut bloquer en même "
       "temps\u00a0: le service de blocage les a refusées en bloc, et aucun de leurs programmes ni de leurs sites n’est "
       "bloqué. Retire des sites, ou sépare la liste et bloque ses parties à des moments différents."},
      {"orders refused: more than 8192 sites would be in force", 9'000, "Nothing is blocked: too many sites",
       "Your sessions ask to block 9,000 sites, more than the 8,192 this computer can block at once, so the blocker "
       "service refused them whole: none of their programs or sites is blocked. Remove sites, or split the list and "
       "block its parts at different times.",
       "Rien n’est bloqué\u00a0: trop de sites",
       "Tes sessions demandent de bloquer 9\u202f000 sites, plus que les 8\u202f192 que cet ordinateur peut bloquer en "
       "même temps\u00a0: le service de blocage les a refusées en bloc, et aucun de leurs programmes ni de leurs sites "
       "n’est bloqué. Retire des sites, ou sépare la liste et bloque ses parties à des moments différents."},
      {"order refused: more than 4096 sites", 5'000, "Nothing is blocked: too many sites",
       "Your sessions ask to block 5,000 sites, more than the 4,096 one session can block, so the blocker service "
       "refused them whole: none of their programs or sites is blocked. Remove sites, or split the list and block its "
       "parts at different times.",
       "Rien n’est bloqué\u00a0: trop de sites",
       "Tes sessions demandent de bloquer 5\u202f000 sites, plus que les 4\u202f096 qu’une session peut bloquer\u00a0: le "
       "service de blocage les a refusées en bloc, et aucun de leurs programmes ni de leurs sites n’est bloqué. Retire "
       "des sites, ou sépare la liste et bloque ses parties à des moments différents."},
      {"order refused: more than 4096 programs", 1, "Nothing is blocked",
       "The blocker service refused your sessions' blocks whole: \u201corder refused: more than 4096 programs\u201d. None "
       "of their programs or sites is blocked.",
       "Rien n’est bloqué",
       "Le service de blocage a refusé en bloc les blocages de tes sessions\u00a0: «\u00a0order refused: more than 4096 "
       "programs\u00a0». Aucun de leurs programmes ni de leurs sites n’est bloqué."},
      {"sites refused: not at this computer; the programs of these orders are blocked", 2, "Sites not blocked",
       "The blocker service blocks your sessions' programs but not their sites: \u201csites refused: not at this "
       "computer; the programs of these orders are blocked\u201d.",
       "Sites non bloqués",
       "Le service de blocage bloque les programmes de tes sessions, mais pas leurs sites\u00a0: «\u00a0sites refused: not "
       "at this computer; the programs of these orders are blocked\u00a0»."},
      {"could not save the order: disk full", 2, "Blocks refused by the blocker service",
       "The blocker service refused your sessions' blocks: \u201ccould not save the order: disk full\u201d. Some programs "
       "or sites may not be blocked.",
       "Blocages refusés par le service de blocage",
       "Le service de blocage a refusé les blocages de tes sessions\u00a0: «\u00a0could not save the order: disk "
       "full\u00a0». Des programmes ou des sites risquent de ne pas être bloqués."},
  };
  for (const Case& each : cases) {
    const NoticeText english = orders_refused_notice(Language::en, each.reason, each.sites);
    const NoticeText french = orders_refused_notice(Language::fr, each.reason, each.sites);
    EXPECT_EQ(english.title, each.english_title) << each.reason;
    EXPECT_EQ(english.body, each.english) << each.reason;
    EXPECT_EQ(french.title, each.french_title) << each.reason;
    EXPECT_EQ(french.body, each.french) << each.reason;
  }
}

// What the sender is told after a send, for every way the invitations can reach (or miss) the devices.
TEST(NoticeTexts, InviteDeliveryForEveryOutcomeInBothLanguages) {
  struct Case {
    const char* outcome;
    InviteDelivery counts;
    const char* english;
    const char* french;
  };
  const Case cases[] = {
      {"all delivered to desktops", {2, 0, 0, 0, 0, 2},
       "2 invitations saved. 2 desktop devices will retrieve the invitation while Tallowen is running.",
       "2 invitations enregistrées. 2 ordinateurs la récupéreront tant que Tallowen tourne."},
      {"all delivered, one by alert", {2, 1, 0, 0, 0, 1},
       "2 invitations saved. Alerts requested for 1 device. 1 desktop device will retrieve the invitation while "
       "Tallowen is running.",
       "2 invitations enregistrées. Alerte demandée pour 1 appareil. 1 ordinateur la récupérera tant que Tallowen tourne."},
      {"some gone from the account", {2, 1, 0, 0, 1, 0},
       "2 invitations saved. Alerts requested for 1 device. 1 selected device is no longer available on this account.",
       "2 invitations enregistrées. Alerte demandée pour 1 appareil. 1 appareil choisi n’est plus disponible sur ce compte."},
      {"none reachable", {0, 0, 0, 0, 3, 0},
       "0 invitations saved. 3 selected devices are no longer available on this account.",
       "0 invitation enregistrée. 3 appareils choisis ne sont plus disponibles sur ce compte."},
      {"alerts that failed say nothing more", {1, 0, 1, 1, 0, 0}, "1 invitation saved.", "1 invitation enregistrée."},
      {"twenty-one", {21, 21, 0, 0, 0, 0}, "21 invitations saved. Alerts requested for 21 devices.",
       "21 invitations enregistrées. Alertes demandées pour 21 appareils."},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(invite_delivery_notice(Language::en, each.counts).body, each.english) << each.outcome;
    EXPECT_EQ(invite_delivery_notice(Language::fr, each.counts).body, each.french) << each.outcome;
  }
  EXPECT_EQ(invite_delivery_notice(Language::en, {}).title, "Focus invitations");
  EXPECT_EQ(invite_delivery_notice(Language::fr, {}).title, "Invitations à se concentrer");
}

// Every text the backend shows, in both languages, for the words this Linux program must not use.
TEST(NoticeTexts, NoneSpeaksOfWindows) {
  std::vector<std::string> shown;
  for (const Language language : {Language::en, Language::fr}) {
    for (const NoticeText& text :
         {session_started_notice(language, "S"), session_complete_notice(language, "S"), halfway_notice(language),
          last_five_minutes_notice(language), room_started_notice(language, "S"), room_block_notice(language, "", true),
          room_block_notice(language, "A", false), weekly_report_notice(language, 3600, 2, 2),
          update_installing_notice(language, "1.0.0"), updated_notice(language, "1.0.0"), focus_invite_notice(language, "", 5),
          invite_unconfirmed_notice(language), invite_delivery_notice(language, {3, 1, 1, 1, 1, 1}),
          orders_refused_notice(language, "R", 1),
          orders_refused_notice(language, "orders refused: more than 2048 sites of one user", 5'000),
          orders_refused_notice(language, "orders refused: more than 8 orders of one user", 1),
          orders_refused_notice(language, "sites refused: S; the programs of these orders are blocked", 1), browser_restart_notice(language), browser_unwatched_notice(language)}) {
      shown.push_back(text.title);
      shown.push_back(text.body);
    }
    shown.push_back(focus_invite_inbox_body(language));
    shown.push_back(tray_texts(language).show);
    shown.push_back(tray_texts(language).quit);
    shown.push_back(program_picker_texts(language).title);
    shown.push_back(program_picker_texts(language).filter);
  }
  const std::regex windows_words(R"(\.exe|\bPC\b|administrat)", std::regex::icase);
  for (const std::string& text : shown) EXPECT_FALSE(std::regex_search(text, windows_words)) << text;
}

}  // namespace
}  // namespace tallowen::runtime
