// The account screens beyond sign-in: e-mail verification (asking for a code, handing one in), the password
// reset request (no sign-in needed) and the signed-in user's profile, kept in the local store under
// `account_profile` and refreshed from the service ("/me", and "/onboarding" when /me has no display name).
// A refresh whose account changed while it was under way writes nothing and fails "account_changed".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "cloud/request.hpp"
#include "store/database.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"

namespace tallowen::cloud {

// What a profile refresh found: a profile, none (the account changed meanwhile), or a failed request.
using ProfileOutcome = std::expected<std::optional<records::AccountProfile>, ApiError>;

// The cached profile of the context's user, or none; "account_changed" when the context is no longer current.
Result<std::optional<records::AccountProfile>> cached_account_profile(const store::Db& db, const AuthContext& context);
// The cached profile when it reads as a profile of this user; none otherwise. The caller holds the database lock.
std::optional<records::AccountProfile> load_account_profile(store::Connection& connection, std::string_view user_id);
// The profile a /me reply's "user" object describes when its "id" is the signed-in user's; the display name
// trimmed, absent when blank or not a string.
std::optional<records::AccountProfile> account_profile_from_me(const nlohmann::json& user, std::string_view user_id);
// Under AUTH_LOCK: "account_changed" unless the context is current; a failed request is judged by
// handle_auth_error; a profile is cached and returned; none returns none and leaves the cache.
Result<std::optional<records::AccountProfile>> store_account_profile(const store::Db& db, runtime::EventSink& events,
                                                                     const AuthContext& context,
                                                                     const ProfileOutcome& outcome);

// Commands; each answers with JSON text.
// `auth_verify_email_request`: {"alreadyVerified", "email", "expiresInMinutes"}; "not signed in" without a token.
Result<std::string> auth_verify_email_request(const store::Db& db, runtime::EventSink& events);
// `auth_verify_email` (code, sent trimmed): {"alreadyVerified", "email", "expiresInMinutes": null}.
Result<std::string> auth_verify_email(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `auth_password_reset_request` (email, sent trimmed and lower-cased): "null"; no token is involved.
Result<std::string> auth_password_reset_request(const nlohmann::json& args);
// `auth_profile` (refresh): the profile or "null"; "null" without a sign-in, without any request.
Result<std::string> auth_profile(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);

}  // namespace tallowen::cloud
