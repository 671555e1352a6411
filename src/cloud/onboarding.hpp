// The onboarding traffic of the web interface: the user's answers for the signed-in account
// (`onboarding_submit`, turned into one `OnboardingOutcome` whatever the service answers), the funnel record of
// an onboarding run (`funnel_track`, no account needed, never failing for network reasons) and the institution
// search (`universities_search`, no account, its own 6-second bound).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/request.hpp"
#include "runtime/events.hpp"
#include "store/database.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"

namespace tallowen::cloud {

// The whole institution lookup, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds kUniversitySearchTimeout{6'000};

// What onboarding_outcome reads of one HTTP reply.
struct OnboardingReply {
  bool success = false;  // status 200 through 299
  nlohmann::json body;   // null when empty or unparsable
  uint16_t status = 0;
  std::optional<uint64_t> retry_after;
};

// No reply arrived: the offline outcome while the context is still the signed-in account, else
// "account_changed". Takes AUTH_LOCK.
Result<records::OnboardingOutcome> onboarding_scope_check(const store::Db& db, const AuthContext& context);
// The outcome of a reply, with its side effects (token cleared after 401, the verification prompt, the local
// sign-out of a deleted account); "account_changed" and nothing else when the context is no longer current,
// "invalid_onboarding_response" for a 2xx reply without an "onboarding" object. Takes AUTH_LOCK.
Result<records::OnboardingOutcome> onboarding_outcome(const store::Db& db, runtime::EventSink& events,
                                                      const AuthContext& context, const OnboardingReply& reply);

// The query's length in UTF-16 code units (the text is UTF-8).
std::size_t utf16_length(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and *-._ kept, space as "+", other bytes as %XX.
std::string form_url_encode(std::string_view text);

// Commands; each answers with JSON text.
// `onboarding_submit` (body, expected): the JSON form of the outcome.
Result<std::string> onboarding_submit(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `funnel_track` (body): "true" when the service answered 2xx, else "false".
Result<std::string> funnel_track(const store::Db& db, const nlohmann::json& args);
// `universities_search` (query): {"items": [...]} as the service gave them.
Result<std::string> universities_search(const nlohmann::json& args);

}  // namespace tallowen::cloud
