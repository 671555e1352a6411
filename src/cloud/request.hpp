// The account client: every request to the account service, the sign-in state that judges their outcomes,
// and the identity this installation presents to the service.
//
// Requests go out through one shared HTTP client (`http_client`, 20 s per request) and, mostly, through the
// request functions below, which make no decisions about accounts: every failure comes back as an `ApiError`
// for the caller to judge with `map_api_error` or `handle_auth_error`. The sign-in state (the token in the
// system's secret store, the account row of the local store and the counters `AUTH_GENERATION` and
// `SIGN_IN_SEQUENCE`) changes only under `AUTH_LOCK`, which is never held across a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "store/kv.hpp"
#include "platform/http.hpp"
#include "platform/lock_order.hpp"
#include "platform/machine_facts.hpp"
#include "platform/result.hpp"
#include "platform/secret_store.hpp"
#include "records/account.hpp"

namespace tallowen::cloud {

using tallowen::Result;
using tallowen::Status;

// ---- the shared client and the service ---------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};

// HTTP_CLIENT: built on first use (once, whatever the number of threads asking), kept for the process.
std::shared_ptr<tallowen::platform::HttpClient> http_client();
// The service base URL every endpoint path is appended to.
std::string service_base_url();
// The Unix socket the base URL in use is reached through: this user's local account service while the build's
// embedded default is in use; none for any other service.
std::optional<std::filesystem::path> service_socket();
// Points every later request at another service through another client (tests, development runs).
void use_account_service(std::string base_url, std::shared_ptr<tallowen::platform::HttpClient> client);
// Points every later request at another service through the shared client, still built on first use.
void use_account_service_url(std::string base_url);

// ---- text rules ------------------------------------------------------------------------------------------

// The text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_white_space(std::string_view text);
// Full Unicode lower-case mapping, independent of the locale.
std::string to_lower_unicode(std::string_view text);

// ---- request outcomes ------------------------------------------------------------------------------------

// The failure of one request.
struct ApiError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> token;  // the token the request was sent with
  uint64_t generation = 0;           // AUTH_GENERATION when the request began; meaningful with `token`
  uint16_t status = 0;               // 0: no usable reply
  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// What a failing reply's body says.
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const ErrorBody&) const = default;
};

// The failure of the focus-event upload's request: the reply's status (0: no usable reply; 400: the path was
// refused) and its retry-after in whole seconds.
struct UploadFailure {
  uint16_t status = 0;
  std::optional<uint64_t> retry_after;
  bool operator==(const UploadFailure&) const = default;
};

// The signed-in account, the sign-in period and the token, read together under AUTH_LOCK.
struct AuthContext {
  std::string user_id;
  uint64_t generation = 0;
  std::string token;
  bool operator==(const AuthContext&) const = default;
};

// A reply whose status is not 2xx: its "error" text (else "HTTP {status}") and its "code".
ErrorBody parse_error_body(const tallowen::platform::HttpResponse& reply);
// No usable reply: "network error: {description}", status 0, no token.
ApiError network_error(std::string_view description);
// The value of a retry-after header: an optional "+" and decimal digits within 64 bits, nothing else.
std::optional<uint64_t> parse_retry_after_value(std::string_view value);
// The first retry-after header of the reply, read by that rule.
std::optional<uint64_t> retry_after_seconds(const tallowen::platform::HttpResponse& reply);

// ---- request functions -------------------------------------------------------------------------------------
// The six that carry a token sample AUTH_GENERATION (under AUTH_LOCK, released at once) before building the
// request and put it with the token into any ApiError.

ApiResult<nlohmann::json> cloud_get(std::string_view path, std::string_view token);
// `timeout` replaces the shared client's time-out for this request.
ApiResult<nlohmann::json> cloud_get_with_device(std::string_view path, std::string_view token,
                                                std::string_view device_id,
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
ApiResult<void> cloud_post(std::string_view path, std::string_view token, const nlohmann::json& body);
ApiResult<nlohmann::json> cloud_post_json(std::string_view path, std::string_view token, const nlohmann::json& body);
ApiResult<nlohmann::json> cloud_post_with_device(std::string_view path, std::string_view token,
                                                 std::string_view device_id, const nlohmann::json& body);
ApiResult<void> cloud_delete(std::string_view path, std::string_view token);
// Sign-in and registration: no token; the device id and, when one is found, the machine fingerprint.
ApiResult<records::AuthResponse> cloud_auth_post(std::string_view path, std::string_view email,
                                                 std::string_view password, std::string_view device_id);
// The focus-event upload's request: only "/sync/events/v2" and "/devices"; takes no lock.
std::expected<nlohmann::json, UploadFailure> cloud_post_with_retry_after(const AuthContext& context,
                                                                         std::string_view path,
                                                                         std::string_view device_id,
                                                                         const nlohmann::json& body);

// ---- device identity and machine fingerprint ----------------------------------------------------------------

struct MachineFingerprint {
  std::vector<std::string> mac;  // 12 lower-case hex digits each; distinct, ascending, at most 4
  std::optional<std::string> mg;  // the machine GUID, trimmed and lower-cased, 8 to 64 bytes
  std::optional<std::string> vs;  // the system volume's serial, "{:08x}", never "00000000"
  bool hw = false;               // mg is present
  bool operator==(const MachineFingerprint&) const = default;
};

// The machine facts every identity call reads (the system's unless a test installed others).
std::shared_ptr<const tallowen::platform::MachineFacts> machine_facts();
void use_machine_facts(std::shared_ptr<const tallowen::platform::MachineFacts> facts);

MachineFingerprint collect_machine_fingerprint();
// The X-Tallowen-Fingerprint value: the fingerprint's JSON object in unpadded base64url; none when the
// fingerprint holds nothing.
std::optional<std::string> encode_fingerprint_header(const MachineFingerprint& fingerprint);
// True when the id was minted from another machine's GUID (a copied data folder, a cloned disk).
bool device_id_belongs_elsewhere(std::string_view device_id);
// A new device id from this machine's data: "win-" and the machine GUID, or one of the fallback forms.
std::string mint_device_id();
// This installation's device id: the stored one, or a new one minted and stored when none is stored or the
// stored one was minted on another machine. Holds the database lock throughout; never fails.
std::string device_identity(const store::Db& db);
// The computer's name for device descriptions ("Linux PC" when the system gives none).
std::string device_name();
// The computer's maker and model for device descriptions; its name when the firmware gives none.
std::string device_model();
// The operating system's product name and display version, joined by a space.
std::optional<std::string> windows_os_version();

// ---- sign-in state ---------------------------------------------------------------------------------------

// AUTH_LOCK serialises every read-check-change of the token, the account row and the two counters; it is
// taken after the session lock and before the database lock, and never held across a request.
inline tallowen::platform::RankedMutex AUTH_LOCK{tallowen::platform::LockRank::auth};
// The sign-in period; read and raised under AUTH_LOCK.
inline std::atomic<uint64_t> AUTH_GENERATION{0};
// The latest sign-in attempt; read and raised under AUTH_LOCK.
inline std::atomic<uint64_t> SIGN_IN_SEQUENCE{0};

// The token's entry in the secret store: the application identifier and the user "cloud-jwt".
inline constexpr std::string_view kTokenUser = "cloud-jwt";

// The secret store holding the token (the system's unless a test installed another).
std::shared_ptr<tallowen::platform::SecretStore> secret_store();
void use_secret_store(std::shared_ptr<tallowen::platform::SecretStore> store);

// The stored token; every failure of the store reads as none. Takes no lock.
std::optional<std::string> load_cloud_token();
// Deletes the stored token; every failure is ignored.
void delete_cloud_token();

// Commits a sign-in whose attempt took `sequence` from SIGN_IN_SEQUENCE: raises AUTH_GENERATION and
// LOCAL_DATA_EPOCH, stores the token and the account row. "account_changed" when a newer attempt or a
// sign-out came meanwhile; a secret-store or database failure text otherwise (the counters stay raised).
Result<records::PublicUser> store_sign_in(const store::Db& db, const records::AuthResponse& response,
                                          uint64_t sequence);
// The signed-in account with the period and the token; "not_authenticated" without a token or account row.
Result<AuthContext> auth_context(const store::Db& db);
// "account_changed" unless the context still names the signed-in account and period and a token is stored.
Status ensure_same_session(const store::Db& db, const AuthContext& context);

// The scope check, for callers holding AUTH_LOCK: a token is stored, the generation is AUTH_GENERATION and the
// account row names the user; else "account_changed".
Status check_scope_locked(const store::Db& db, std::string_view user_id, uint64_t generation);
// The data-owner check, for callers holding AUTH_LOCK and the database lock after the scope check passed: the
// local data belongs to the user; else "account_not_reconciled".
Status check_data_owner_locked(store::Connection& connection, std::string_view user_id);

// The failure text of a request error for a command that did not check the account itself: "account_changed"
// when the request belonged to an earlier sign-in period, else what handle_auth_error gives. Takes AUTH_LOCK.
std::string map_api_error(const store::Db& db, runtime::EventSink& events, const ApiError& error);
// The failure text of a request error, acting on the current account (local sign-out after 401 or a deleted
// account, the verification prompt after 403 "EMAIL_NOT_VERIFIED"). Callers hold AUTH_LOCK.
std::string handle_auth_error(const store::Db& db, runtime::EventSink& events, const ApiError& error);
// The local sign-out after the service ended the session: token deleted, a warning, "cloud-signed-out" with the
// reason. The account row, the local data and the counters stay. Callers hold AUTH_LOCK.
void sign_out_locally(runtime::EventSink& events, std::string_view reason);

// After the service said the account no longer exists (deleted from another device): its data leaves this device
// as account deletion promises (token, account row, data-owner mark, lists, presets, schedules, history, study-room
// state; the device's own settings stay), then the local sign-out with the reason "account deleted". A database
// failure is logged and the sign-out still happens. `context` names the request for the log. Callers hold
// AUTH_LOCK.
void forget_deleted_account(const store::Db& db, runtime::EventSink& events, std::string_view context);

// What auth_status reports: the period, whether a token and an account row exist, and the row's user.
records::AuthState read_auth_state(const store::Db& db);
// Command `auth_status`: read_auth_state as JSON text; never fails.
std::string auth_status(const store::Db& db);

}  // namespace tallowen::cloud
