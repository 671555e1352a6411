#include "runtime/notice_texts.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "records/command_args.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"

namespace tallowen::runtime {

namespace {

// French typography: a no-break space inside the guillemets and before ":" and ";".
constexpr std::string_view kNoBreak = "\u00a0";

bool french(platform::Language language) { return language == platform::Language::fr; }

// Whether a count takes the singular: 1 in English; 0 and 1 in French.
bool singular(platform::Language language, uint64_t count) { return french(language) ? count <= 1 : count == 1; }

std::string quoted(platform::Language language, std::string_view text) {
  return french(language) ? fmt::format("«{0}{1}{0}»", kNoBreak, text) : fmt::format("\u201c{}\u201d", text);
}

}  // namespace

platform::Language parse_language(std::string_view code) {
  return code == "fr" ? platform::Language::fr : platform::Language::en;
}

platform::Language interface_language(App& app) {
  const store::Db* db = app.state<store::Db>();
  if (db == nullptr) return platform::Language::en;
  const store::DbLock lock = store::lock_db(*db);
  return parse_language(store::kv_get_string(lock.connection(), kInterfaceLanguageKey).value_or(""));
}

Status store_interface_language(App& app, std::string_view code) {
  if (code != "en" && code != "fr") return fail("unknown interface language");
  const store::Db* db = app.state<store::Db>();
  if (db == nullptr) return fail(state_not_managed(store::kDbStateName));
  const store::DbLock lock = store::lock_db(*db);
  return store::kv_set_json(lock.connection(), kInterfaceLanguageKey, std::string(code));
}

Result<std::string> set_interface_language(App& app, const nlohmann::json& args) {
  auto code = records::read_typed_arg<std::string>(args, "set_interface_language", "language");
  if (!code) return fail(std::move(code.error()));
  if (auto stored = store_interface_language(app, *code); !stored) return fail(std::move(stored.error()));
  return std::string("null");
}

NoticeText session_started_notice(platform::Language language, std::string_view session_name) {
  if (french(language)) return {"Concentration lancée", fmt::format("C’est parti pour {}.", quoted(language, session_name))};
  return {"Focus started", fmt::format("{} is locked in.", quoted(language, session_name))};
}

NoticeText session_complete_notice(platform::Language language, std::string_view session_name) {
  if (french(language)) return {"Session terminée", fmt::format("{} est finie — le cadenas s’ouvre.", quoted(language, session_name))};
  return {"Session complete", fmt::format("{} is done — the shackle is open.", quoted(language, session_name))};
}

NoticeText halfway_notice(platform::Language language) {
  if (french(language)) return {"À mi-chemin", "Tu es à la moitié — continue."};
  return {"Halfway there", "You're at the midpoint — keep going."};
}

NoticeText last_five_minutes_notice(platform::Language language) {
  if (french(language)) return {"Plus que 5 minutes", "Presque fini — le cadenas s’ouvre bientôt."};
  return {"5 minutes left", "Almost there — the shackle opens soon."};
}

NoticeText room_started_notice(platform::Language language, std::string_view session_name) {
  if (french(language)) return {"Salle d’étude lancée", fmt::format("{} démarre avec ta salle.", quoted(language, session_name))};
  return {"Study room started", fmt::format("{} is locked in with your room.", quoted(language, session_name))};
}

NoticeText room_block_notice(platform::Language language, std::string_view member_name, bool is_site) {
  if (french(language)) {
    const std::string who = member_name.empty() ? std::string("quelqu’un de ta salle") : std::string(member_name);
    return {"Salle d’étude", fmt::format("Tallowen a empêché {} d’ouvrir {}.", who, is_site ? "un site web" : "une app")};
  }
  const std::string who = member_name.empty() ? std::string("Someone in your room") : std::string(member_name);
  return {"Study room", fmt::format("{} was blocked from opening {}.", who, is_site ? "a website" : "an app")};
}

NoticeText weekly_report_notice(platform::Language language, uint64_t focused_seconds, uint64_t sessions, uint64_t streak_days) {
  const uint64_t hours = focused_seconds / 3600;
  const uint64_t minutes = focused_seconds % 3600 / 60;
  if (french(language)) {
    return {"Ta semaine de concentration",
            fmt::format("La semaine dernière{}: {} h {} min de concentration \u00b7 {} {} \u00b7 série de {} {}.", kNoBreak,
                        hours, minutes, sessions, singular(language, sessions) ? "session" : "sessions", streak_days,
                        singular(language, streak_days) ? "jour" : "jours")};
  }
  return {"Your week in focus",
          fmt::format("Last week: {}h {}m focused \u00b7 {} {} \u00b7 {}-day streak.", hours, minutes, sessions,
                      singular(language, sessions) ? "session" : "sessions", streak_days)};
}

NoticeText update_installing_notice(platform::Language language, std::string_view version) {
  if (french(language))
    return {fmt::format("Mise à jour de Tallowen vers la {}", version), "Ton système va peut-être te demander une autorisation."};
  return {fmt::format("Updating Tallowen to {}", version), "Your system may ask for permission in a moment."};
}

NoticeText updated_notice(platform::Language language, std::string_view version) {
  if (french(language)) return {"Tallowen est à jour", fmt::format("Tu utilises maintenant la version {}.", version)};
  return {"Tallowen updated", fmt::format("You're now on version {}.", version)};
}

NoticeText focus_invite_notice(platform::Language language, std::string_view from_device, int64_t minutes) {
  if (french(language)) {
    const std::string from = from_device.empty() ? std::string("Un autre appareil") : std::string(from_device);
    return {fmt::format("{} a lancé une concentration", from), fmt::format("{} min \u00b7 ouvre Tallowen pour rejoindre.", minutes)};
  }
  const std::string from = from_device.empty() ? std::string("Another device") : std::string(from_device);
  return {fmt::format("{} started a focus", from), fmt::format("{} min \u00b7 open Tallowen to join.", minutes)};
}

std::string focus_invite_inbox_body(platform::Language language) {
  if (french(language))
    return "Choisis ce que cet ordinateur doit bloquer avant de rejoindre. Le temps restant est vérifié quand tu rejoins.";
  return "Choose what to block on this computer before joining. The remaining time is checked when you join.";
}

NoticeText invite_unconfirmed_notice(platform::Language language) {
  if (french(language)) {
    return {"Résultat de l’invitation non confirmé",
            fmt::format("Ta concentration continue. Le résultat de l’invitation n’a pas pu être confirmé. Une réponse lente "
                        "l’a peut-être quand même créée{}; vérifie Tallowen sur les appareils choisis.",
                        kNoBreak)};
  }
  return {"Invitation result not confirmed",
          "Your focus is running. We could not confirm the invitation result. A slow response may still have "
          "created it; check Tallowen on the selected devices."};
}

namespace {

// A count with its thousands grouped as the language groups them: "2,048"; in French "2 048" (a narrow no-break
// space).
std::string grouped(platform::Language language, uint64_t count) {
  std::string digits = std::to_string(count);
  const std::string_view separator = french(language) ? "\u202f" : ",";
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, separator);
  return digits;
}

// The service's count in "... more than N sites ...", when the refusal is one of sites.
std::optional<uint64_t> site_limit(std::string_view reason) {
  constexpr std::string_view kMoreThan = "more than ";
  const std::size_t at = reason.find(kMoreThan);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reason.substr(at + kMoreThan.size());
  uint64_t limit = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
    limit = limit * 10 + static_cast<uint64_t>(rest[digits] - '0');
  if (digits == 0 || !rest.substr(digits).starts_with(" sites")) return std::nullopt;
  return limit;
}

// Whose count of sites a refusal is over: one session's order, one person's orders, or this computer's.
enum class SiteLimitScope { session, person, computer };

// Over the service's count of sites: how many were asked for, when that is known to be over it.
NoticeText too_many_sites_notice(platform::Language language, uint64_t limit, std::size_t sites, SiteLimitScope scope) {
  const std::string most = grouped(language, limit);
  if (french(language)) {
    const std::string asked = sites > limit ? fmt::format("{} sites, plus que les", grouped(language, sites)) : "plus de sites que les";
    return {fmt::format("Rien n’est bloqué{}: trop de sites", kNoBreak),
            fmt::format("Tes sessions demandent de bloquer {} {} {}{}: le service de blocage les a refusées en bloc, et "
                        "aucun de leurs programmes ni de leurs sites n’est bloqué. Retire des sites, ou sépare la liste et "
                        "bloque ses parties à des moments différents.",
                        asked, most,
                        scope == SiteLimitScope::computer  ? "que cet ordinateur peut bloquer en même temps"
                        : scope == SiteLimitScope::session ? "qu’une session peut bloquer"
                                                           : "qu’une personne peut bloquer en même temps",
                        kNoBreak)};
  }
  const std::string asked = sites > limit ? fmt::format("{} sites, more than the", grouped(language, sites)) : "more sites than the";
  return {"Nothing is blocked: too many sites",
          fmt::format("Your sessions ask to block {} {} {}, so the blocker service refused them whole: none of their "
                      "programs or sites is blocked. Remove sites, or split the list and block its parts at different "
                      "times.",
                      asked, most,
                      scope == SiteLimitScope::computer  ? "this computer can block at once"
                      : scope == SiteLimitScope::session ? "one session can block"
                                                         : "one person can block at once")};
}

}  // namespace

NoticeText orders_refused_notice(platform::Language language, std::string_view reason, std::size_t sites) {
  const bool whole = reason.starts_with("orders refused:") || reason.starts_with("order refused:");
  if (whole) {
    if (const std::optional<uint64_t> limit = site_limit(reason))
      return too_many_sites_notice(language, *limit, sites,
                                   reason.find("would be in force") != std::string_view::npos ? SiteLimitScope::computer
                                   : reason.starts_with("order refused:")                     ? SiteLimitScope::session
                                                                                              : SiteLimitScope::person);
    if (french(language)) {
      return {"Rien n’est bloqué",
              fmt::format("Le service de blocage a refusé en bloc les blocages de tes sessions{}: {}. Aucun de leurs "
                          "programmes ni de leurs sites n’est bloqué.",
                          kNoBreak, quoted(language, reason))};
    }
    return {"Nothing is blocked",
            fmt::format("The blocker service refused your sessions' blocks whole: {}. None of their programs or sites "
                        "is blocked.",
                        quoted(language, reason))};
  }
  if (reason.starts_with("sites refused:")) {
    if (french(language)) {
      return {"Sites non bloqués",
              fmt::format("Le service de blocage bloque les programmes de tes sessions, mais pas leurs sites{}: {}.",
                          kNoBreak, quoted(language, reason))};
    }
    return {"Sites not blocked", fmt::format("The blocker service blocks your sessions' programs but not their sites: {}.",
                                             quoted(language, reason))};
  }
  if (french(language)) {
    return {"Blocages refusés par le service de blocage",
            fmt::format("Le service de blocage a refusé les blocages de tes sessions{}: {}. Des programmes ou des sites "
                        "risquent de ne pas être bloqués.",
                        kNoBreak, quoted(language, reason))};
  }
  return {"Blocks refused by the blocker service",
          fmt::format("The blocker service refused your sessions' blocks: {}. Some programs or sites may not be blocked.",
                      quoted(language, reason))};
}

NoticeText browser_restart_notice(platform::Language language) {
  if (french(language)) {
    return {"Redémarre ton navigateur pour voir la page de blocage",
            fmt::format("Il était déjà ouvert quand le blocage a commencé{}: les sites bloqués n’y chargent simplement "
                        "pas. Ferme toutes ses fenêtres puis rouvre-le.",
                        kNoBreak)};
  }
  return {"Restart your browser to see the block page",
          "It was already open when the block began, so blocked sites just fail to load in it. Close every window of "
          "it and open it again."};
}

NoticeText browser_unwatched_notice(platform::Language language) {
  if (french(language)) {
    return {"Tallowen ne peut pas suivre ce navigateur",
            fmt::format("Il ne laisse pas Tallowen lire sa barre d’adresse{}: les sites bloqués y restent bloqués, "
                        "mais au lieu de la page de blocage, ils ne se chargent tout simplement pas.",
                        kNoBreak)};
  }
  return {"Tallowen cannot follow this browser",
          "It does not let Tallowen read its address bar. Blocked sites stay blocked in it, but they fail to load "
          "instead of showing the block page."};
}

NoticeText invite_delivery_notice(platform::Language language, const records::InviteDelivery& delivery) {
  const auto one = [&](uint64_t count) { return singular(language, count); };
  std::string text;
  if (french(language)) {
    text = fmt::format("{} {}.", delivery.invited, one(delivery.invited) ? "invitation enregistrée" : "invitations enregistrées");
    if (delivery.pushAccepted != 0) {
      text += one(delivery.pushAccepted) ? fmt::format(" Alerte demandée pour {} appareil.", delivery.pushAccepted)
                                         : fmt::format(" Alertes demandées pour {} appareils.", delivery.pushAccepted);
    }
    if (delivery.polling != 0) {
      text += one(delivery.polling) ? fmt::format(" {} ordinateur la récupérera tant que Tallowen tourne.", delivery.polling)
                                    : fmt::format(" {} ordinateurs la récupéreront tant que Tallowen tourne.", delivery.polling);
    }
    if (delivery.unavailable != 0) {
      text += one(delivery.unavailable)
                  ? fmt::format(" {} appareil choisi n’est plus disponible sur ce compte.", delivery.unavailable)
                  : fmt::format(" {} appareils choisis ne sont plus disponibles sur ce compte.", delivery.unavailable);
    }
    return {"Invitations à se concentrer", text};
  }
  text = fmt::format("{} {} saved.", delivery.invited, one(delivery.invited) ? "invitation" : "invitations");
  if (delivery.pushAccepted != 0)
    text += fmt::format(" Alerts requested for {} {}.", delivery.pushAccepted, one(delivery.pushAccepted) ? "device" : "devices");
  if (delivery.polling != 0) {
    text += one(delivery.polling)
                ? fmt::format(" {} desktop device will retrieve the invitation while Tallowen is running.", delivery.polling)
                : fmt::format(" {} desktop devices will retrieve the invitation while Tallowen is running.", delivery.polling);
  }
  if (delivery.unavailable != 0) {
    text += one(delivery.unavailable)
                ? fmt::format(" {} selected device is no longer available on this account.", delivery.unavailable)
                : fmt::format(" {} selected devices are no longer available on this account.", delivery.unavailable);
  }
  return {"Focus invitations", text};
}

TrayTexts tray_texts(platform::Language language) {
  if (french(language)) return {"Ouvrir Tallowen", "Quitter Tallowen"};
  return {"Open Tallowen", "Quit Tallowen"};
}

PickerTexts program_picker_texts(platform::Language language) {
  if (french(language)) return {"Choisis un programme à bloquer", "Programmes"};
  return {"Choose a program to block", "Programs"};
}

}  // namespace tallowen::runtime
