// The account's presence on this computer: sign-in and registration with an e-mail address and a password,
// the sign-out (optionally wiping the account's local data, never the blocking in force), and the deletion of
// the account with its preview. Commands read their arguments from the call's argument object and answer with
// JSON text or one failure string.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "cloud/request.hpp"
#include "cloud/session_hooks.hpp"
#include "store/kv.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"

namespace tallowen::cloud {

inline constexpr std::string_view kSessionStillActive = "A focus session is still active.";

// Signs in through "/auth/login" or "/auth/register": a new sign-in attempt, the request (e-mail and password
// unchanged), the commit of the reply (store_sign_in) and the registration of this machine. A refused or failed
// request fails with its message and changes nothing stored; an attempt overtaken by a newer one or by a
// sign-out fails "account_changed".
Result<records::PublicUser> sign_in_with_password(const store::Db& db, std::string_view path, std::string_view email,
                                                  std::string_view password);

// Ends the sign-in of `expected` on this computer, holding the session list throughout: refused while a session
// runs, "account_changed" for a stale scope. In one transaction: the account row, the cached profile and the
// study-room states go, and with `wipe` the account's local data too (the data owner becomes ""). Then the
// token goes, AUTH_GENERATION, SIGN_IN_SEQUENCE and LOCAL_DATA_EPOCH rise, and the session list is emptied.
// A failing statement rolls everything back and fails with the database's text.
Status sign_out(const store::Db& db, SessionHooks& sessions, const records::AuthScope& expected, bool wipe);

// The local end of an account deletion sent with `context`: "account_changed" when the sign-in changed
// meanwhile; a success, or a 404 "ACCOUNT_NOT_FOUND", signs out locally; other failures are judged by
// handle_auth_error.
Status finish_account_delete(const store::Db& db, runtime::EventSink& events, const AuthContext& context,
                             const ApiResult<void>& outcome);

// Commands.
Result<std::string> auth_login(const store::Db& db, const nlohmann::json& args);     // email, password
Result<std::string> auth_register(const store::Db& db, const nlohmann::json& args);  // email, password
Result<std::string> auth_logout(const store::Db& db, SessionHooks& sessions, const nlohmann::json& args);  // expected,
                                                                                                        // wipe
Result<std::string> account_delete(const store::Db& db, runtime::EventSink& events);
// The service's preview of what a deletion removes, passed through unchanged.
Result<std::string> account_deletion_preview(const store::Db& db, runtime::EventSink& events);

}  // namespace tallowen::cloud
