#include "cloud/auth.hpp"

#include <memory>
#include <mutex>

#include "cloud/devices.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace tallowen::cloud {

namespace {


Result<std::string> sign_in_command(const store::Db& db, const nlohmann::json& args, std::string_view command,
                                    std::string_view path) {
  auto email = records::read_typed_arg<std::string>(args, command, "email");
  if (!email) return tallowen::fail(std::move(email.error()));
  auto password = records::read_typed_arg<std::string>(args, command, "password");
  if (!password) return tallowen::fail(std::move(password.error()));
  auto user = sign_in_with_password(db, path, *email, *password);
  if (!user) return tallowen::fail(std::move(user.error()));
  return records::public_user_to_json(*user);
}

// The store's part of a sign-out, in one transaction (rolled back when a step fails).
Status remove_signed_in_data(store::Connection& connection, bool wipe) {
  auto transaction = store::Transaction::begin(connection);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  if (wipe) {
    if (auto status = store::wipe_user_data(connection); !status) return status;
    if (auto status = store::store_data_owner(connection, ""); !status) return status;
  }
  if (auto status = store::delete_account_row(connection); !status) return status;
  {
    auto profile = store::Statement::prepare(connection, "DELETE FROM kv WHERE key = ?1");
    if (!profile) return tallowen::fail(std::move(profile.error()));
    if (auto status = profile->bind(1, std::string_view("account_profile")); !status) return status;
    if (auto status = profile->run(); !status) return status;
  }
  if (auto status = store::execute(connection, "DELETE FROM kv WHERE key GLOB 'friend_focus.v1.*'"); !status) {
    return status;
  }
  return transaction->commit();
}

}  // namespace

Result<records::PublicUser> sign_in_with_password(const store::Db& db, std::string_view path, std::string_view email,
                                                  std::string_view password) {
  const std::string device_id = device_identity(db);
  uint64_t sequence = 0;
  {
    std::lock_guard auth(AUTH_LOCK);
    sequence = SIGN_IN_SEQUENCE.fetch_add(1) + 1;
  }
  auto response = cloud_auth_post(path, email, password, device_id);
  if (!response) return tallowen::fail(std::move(response.error().message));
  auto user = store_sign_in(db, *response, sequence);
  if (!user) return user;
  register_device_after_sign_in(db);
  return user;
}

Status sign_out(const store::Db& db, SessionHooks& sessions, const records::AuthScope& expected, bool wipe) {
  const std::unique_ptr<HeldSessions> held = sessions.lock_sessions();
  if (any_session_active(*held)) return tallowen::fail(std::string(kSessionStillActive));
  {
    std::lock_guard auth(AUTH_LOCK);
    store::DbLock lock = store::lock_db(db);
    const auto row = store::load_account_row(lock.connection());
    if (expected.generation != AUTH_GENERATION.load() || !row || row->user_id != expected.userId) {
      return tallowen::fail("account_changed");
    }
    if (auto status = remove_signed_in_data(lock.connection(), wipe); !status) return status;
    AUTH_GENERATION.fetch_add(1);
    SIGN_IN_SEQUENCE.fetch_add(1);
    store::LOCAL_DATA_EPOCH.fetch_add(1);
    delete_cloud_token();
  }
  held->clear_and_forget();
  return {};
}

Status finish_account_delete(const store::Db& db, runtime::EventSink& events, const AuthContext& context,
                             const ApiResult<void>& outcome) {
  std::lock_guard auth(AUTH_LOCK);
  if (auto same = check_scope_locked(db, context.user_id, context.generation); !same) return same;
  if (outcome) {
    sign_out_locally(events, "account deleted by user");
    return {};
  }
  if (outcome.error().status == 404 && outcome.error().code == "ACCOUNT_NOT_FOUND") {
    sign_out_locally(events, "account delete: already gone");
    return {};
  }
  return tallowen::fail(handle_auth_error(db, events, outcome.error()));
}

Result<std::string> auth_login(const store::Db& db, const nlohmann::json& args) {
  return sign_in_command(db, args, "auth_login", "/auth/login");
}

Result<std::string> auth_register(const store::Db& db, const nlohmann::json& args) {
  return sign_in_command(db, args, "auth_register", "/auth/register");
}

Result<std::string> auth_logout(const store::Db& db, SessionHooks& sessions, const nlohmann::json& args) {
  constexpr std::string_view command = "auth_logout";
  auto expected = records::read_auth_scope_arg(args, command);
  if (!expected) return tallowen::fail(std::move(expected.error()));
  auto wipe = records::read_typed_arg<bool>(args, command, "wipe");
  if (!wipe) return tallowen::fail(std::move(wipe.error()));
  if (auto status = sign_out(db, sessions, *expected, *wipe); !status) return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

Result<std::string> account_delete(const store::Db& db, runtime::EventSink& events) {
  auto context = auth_context(db);
  if (!context) return tallowen::fail(std::move(context.error()));
  const ApiResult<void> outcome = cloud_delete("/me", context->token);
  if (auto status = finish_account_delete(db, events, *context, outcome); !status) {
    return tallowen::fail(std::move(status.error()));
  }
  return std::string("null");
}

Result<std::string> account_deletion_preview(const store::Db& db, runtime::EventSink& events) {
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  auto preview = cloud_get("/me/deletion-preview", *token);
  if (!preview) return tallowen::fail(map_api_error(db, events, preview.error()));
  return records::dump(*preview);
}

}  // namespace tallowen::cloud
