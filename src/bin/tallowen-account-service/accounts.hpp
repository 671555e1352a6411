// The local account service's accounts, held in memory: registration and sign-in with e-mail and password,
// bearer tokens, the profile and onboarding record, e-mail verification codes, each account's paired devices
// (up to a maximum) and its one data snapshot with a revision (pulled and pushed whole; a verified e-mail is
// required for both). Tokens expire after 30 days. Outside text reaches the log with its control characters
// escaped; an e-mail address holding one is refused. Every operation answers as the service would over HTTP: a status and a JSON body
// ({"error", "code"} when it fails).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowen::account_service {

struct Reply {
  uint16_t status = 200;
  std::optional<nlohmann::json> body;  // none: an empty body
  uint64_t retry_after_seconds = 0;    // sent as Retry-After when not 0
};

// {"error": message, "code": code} with the status.
Reply error_reply(uint16_t status, std::string_view message, std::string_view code);

// The youngest age the service accepts onboarding answers for.
inline constexpr int64_t kMinimumAge = 16;

// Accounts waiting for their e-mail to be verified, at most; a sign-up past it is answered 429.
inline constexpr std::size_t kMaxUnverifiedAccounts = 1000;

struct AccountsOptions {
  std::size_t max_devices = 5;
  // The service's log: e-mail verification codes and refused password resets are written here.
  std::function<void(std::string_view line)> log;
  // Runs a password hash (the slow part of sign-up and sign-in, which changes nothing): the service runs it in its
  // turn among the hashes of its callers, outside the lock its changes are made and saved under; false when no
  // turn came (the request is then answered 429). Runs it directly when not set.
  std::function<bool(const std::function<void()>& hash)> hash_password_work;
};

// The newest verification code still valid in the saved data (as Accounts::saved() gives it), with its address.
struct PendingCode {
  std::string email;
  std::string code;
  int64_t expires_at_ms = 0;
};
std::optional<PendingCode> newest_pending_code(const nlohmann::json& saved, int64_t now_ms);

// Needs libsodium initialised (the service does it before it serves).
class Accounts {
 public:
  explicit Accounts(AccountsOptions options);

  Reply register_account(const nlohmann::json& body);
  Reply login(const nlohmann::json& body);
  Reply me(std::string_view token);
  Reply delete_me(std::string_view token);
  Reply deletion_preview(std::string_view token);
  Reply request_email_verification(std::string_view token);
  Reply verify_email(std::string_view token, const nlohmann::json& body);
  // Refuses every reset (501 "PASSWORD_RESET_UNAVAILABLE"): this service cannot send the link. A body without a
  // text "email", or one holding a control character, is answered 400 as elsewhere.
  Reply request_password_reset(const nlohmann::json& body);
  Reply register_device(std::string_view token, const nlohmann::json& body);
  Reply list_devices(std::string_view token);
  Reply delete_device(std::string_view token, std::string_view device_id);
  Reply device_heartbeat(std::string_view token, std::string_view device_id);
  Reply onboarding(std::string_view token);
  // POST /onboarding: keeps the answers as the account's record (the device's keys left out) and answers
  // {"onboarding": record}; 422 "AGE_BELOW_MINIMUM" for an age under kMinimumAge, 400 for a body that is not
  // an object with a text "clientSubmissionId".
  Reply submit_onboarding(std::string_view token, const nlohmann::json& body);
  Reply sync_pull(std::string_view token);
  // Replaces the snapshot with the body's three arrays and raises the revision; a body that names the
  // "revision" it was based on is refused with 409 when the account's revision moved since.
  Reply sync_push(std::string_view token, const nlohmann::json& body);
  // The user id and display name (else the e-mail address) of the account a token names, or the refusal.
  std::expected<std::pair<std::string, std::string>, Reply> identify(std::string_view token);

  // What a restart keeps: every account (devices, snapshot, onboarding record, pending code) and the token
  // grants by digest. restore() replaces everything with what saved() gave; an entry it cannot read is left out,
  // and described in the answer (accounts_saved.cpp).
  nlohmann::json saved() const;
  std::vector<std::string> restore(const nlohmann::json& saved);
  // Whether an entry of the saved accounts, or of the saved sign-ins ("tokens"), reads as restore() reads it.
  static bool reads_as_saved_account(const nlohmann::json& entry);
  static bool reads_as_saved_sign_in(const nlohmann::json& entry);

  // For tests: the last verification code sent to this address.
  std::optional<std::string> verification_code(std::string_view email) const;
  // For tests: the account's snapshot as GET /sync/pull returns it; none for an unknown address.
  std::optional<nlohmann::json> snapshot(std::string_view email) const;
  // For tests: the display name /me reports, and the record GET /onboarding returns (null: none).
  void set_display_name(std::string_view email, std::optional<std::string> name);
  void set_onboarding(std::string_view email, nlohmann::json record);

 private:
  struct Account {
    std::string id;
    std::string email;
    std::string password_hash;
    bool email_verified = false;
    std::optional<std::string> display_name;
    std::optional<std::string> verification_code;
    int64_t code_expires_at_ms = 0;
    int code_attempts_left = 0;  // wrong codes still accepted before the code is withdrawn
    bool code_withdrawn = false;  // the last code was used up by wrong guesses; only a new one helps
    std::map<std::string, nlohmann::json> devices;  // by device id
    nlohmann::json onboarding;                      // null until answered
    nlohmann::json blocklists = nlohmann::json::array();
    nlohmann::json sessions = nlohmann::json::array();
    nlohmann::json schedules = nlohmann::json::array();
    int64_t revision = 0;  // 0: the account holds no data yet
  };

  // The account a token names, or the reply refusing it (401 unknown token, 404 account gone). Caller holds
  // mutex_.
  std::expected<Account*, Reply> authenticate(std::string_view token);
  nlohmann::json public_user(const Account& account) const;
  Reply signed_in(const Account& account);
  // The account of the address; null when none. Caller holds mutex_.
  Account* find_by_email(std::string_view email);
  const Account* find_by_email(std::string_view email) const;
  nlohmann::json snapshot_of(const Account& account) const;
  // A fresh e-mail verification code for the account, written to the log as the e-mail would carry it.
  void issue_code(Account& account) const;
  void log(std::string_view line) const;
  // Runs a password hash as the options say; false when it got no turn.
  bool slow(const std::function<void()>& work) const;

  AccountsOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;       // by user id
  std::map<std::string, std::string> by_email_;   // normalised e-mail → user id
  struct TokenGrant {
    std::string user_id;
    int64_t expires_at_ms = 0;
  };
  // Digest of a token → its account and expiry (kept after the account is deleted, until it expires); the
  // tokens themselves are not kept. Expired grants are pruned whenever a token is issued.
  std::map<std::string, TokenGrant> tokens_;

  // One entry of the saved lists, read; nlohmann::json::exception when it does not read (accounts_saved.cpp).
  static Account saved_account(const nlohmann::json& entry);
  static std::pair<std::string, TokenGrant> saved_sign_in(const nlohmann::json& entry);
};

}  // namespace tallowen::account_service
