#include "bin/tallowen-account-service/accounts.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"

namespace tallowen::account_service {

namespace {

// How long an e-mail verification code is accepted, and how many wrong codes it survives (a six-digit code
// must not be guessable within its lifetime).
constexpr int64_t kCodeLifetimeMinutes = 15;
constexpr int kCodeAttempts = 5;
constexpr int64_t kTokenLifetimeMs = int64_t{30} * 24 * 3600 * 1000;

// The refusals of a verification code, worded so that the window's verification step tells them apart (its
// rules and these texts share one table, web/src/verify/verificationTexts.json, which the tests read).
constexpr std::string_view kCodeRefused = "Incorrect or expired code.";
constexpr std::string_view kCodeUsedUp = "Too many attempts. Request a new code.";

// This service sends no e-mail and has no page where a reset link could lead, so it refuses every reset alike
// (whatever the address, so that the answer tells nothing about accounts). The window recognises this answer by
// its text (web/src/auth/passwordResetRefusal.json, which the tests read).
constexpr uint16_t kResetRefusedStatus = 501;
constexpr std::string_view kResetRefused = "Password reset is not available on this account service.";
constexpr std::string_view kResetRefusedCode = "PASSWORD_RESET_UNAVAILABLE";

std::string random_hex(std::size_t bytes) {
  std::string random(bytes, '\0');
  randombytes_buf(random.data(), random.size());
  std::string hex;
  for (const char c : random) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

std::string normalise_email(std::string_view email) {
  while (!email.empty() && (email.front() == ' ' || email.front() == '\t')) email.remove_prefix(1);
  while (!email.empty() && (email.back() == ' ' || email.back() == '\t')) email.remove_suffix(1);
  std::string out(email);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// An address that could forge or split a log line (any control character) is not an address.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string for_log(std::string_view text) { return tallowen::platform::escape_control_characters(text); }

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string now_rfc3339() {
  return tallowen::platform::format_rfc3339(tallowen::platform::clock().wall_ms(),
                                            {.fraction = tallowen::platform::Rfc3339Fraction::none})
      .value_or("");
}

// Passwords are kept only as Argon2id hashes, at the smallest cost still recommended for stored passwords
// (19 MiB, two passes).
constexpr unsigned long long kPasswordOpsLimit = 2;
constexpr std::size_t kPasswordMemLimit = std::size_t{19} << 20;

std::string hash_password(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str(hash, password.c_str(), password.size(), kPasswordOpsLimit, kPasswordMemLimit) != 0) {
    return {};
  }
  return hash;
}

bool password_matches(const std::string& hash, const std::string& password) {
  return !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), password.c_str(), password.size()) == 0;
}

// A hash of no one's password: a sign-in for an unknown address checks against it, so that it takes as long as
// one with a wrong password and the time taken does not tell which addresses have accounts.
const std::string& decoy_password_hash() {
  static const std::string hash = hash_password(random_hex(16));
  return hash;
}

// Tokens are looked up by their BLAKE2b digest, so the service neither keeps them nor compares them directly.
std::string token_digest(std::string_view token) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Equal secrets, compared in constant time for a given length.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A password hash that got no turn among the others.
Reply no_turn() {
  Reply refused = error_reply(429, "Too many sign-ins at once. Try again in a moment.", "RATE_LIMITED");
  refused.retry_after_seconds = 1;
  return refused;
}

}  // namespace

Reply error_reply(uint16_t status, std::string_view message, std::string_view code) {
  return Reply{status, nlohmann::json{{"error", std::string(message)}, {"code", std::string(code)}}};
}

Accounts::Accounts(AccountsOptions options) : options_(std::move(options)) {}

void Accounts::log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

bool Accounts::slow(const std::function<void()>& work) const {
  if (options_.hash_password_work) return options_.hash_password_work(work);
  work();
  return true;
}

std::expected<Accounts::Account*, Reply> Accounts::authenticate(std::string_view token) {
  const auto found = tokens_.find(token_digest(token));
  if (token.empty() || found == tokens_.end() ||
      tallowen::platform::clock().wall_ms() >= found->second.expires_at_ms) {
    return std::unexpected(error_reply(401, "Invalid or expired token.", "UNAUTHORIZED"));
  }
  const auto account = accounts_.find(found->second.user_id);
  if (account == accounts_.end()) {
    return std::unexpected(error_reply(404, "Account not found.", "ACCOUNT_NOT_FOUND"));
  }
  return &account->second;
}

nlohmann::json Accounts::public_user(const Account& account) const {
  return nlohmann::json{{"id", account.id}, {"email", account.email}, {"emailVerified", account.email_verified}};
}

Reply Accounts::signed_in(const Account& account) {
  const int64_t now = tallowen::platform::clock().wall_ms();
  std::erase_if(tokens_, [now](const auto& grant) { return now >= grant.second.expires_at_ms; });
  std::string token = fmt::format("tok_{}", random_hex(24));
  tokens_[token_digest(token)] = TokenGrant{account.id, now + kTokenLifetimeMs};
  return Reply{200, nlohmann::json{{"token", token}, {"user", public_user(account)}}};
}

Reply Accounts::register_account(const nlohmann::json& body) {
  const auto email = string_member(body, "email");
  const auto password = string_member(body, "password");
  if (!email || !password) return error_reply(400, "E-mail and password are required.", "INVALID_INPUT");
  const std::string key = normalise_email(*email);
  if (key.find('@') == std::string::npos || key.front() == '@' || key.back() == '@' || has_control_character(key)) {
    return error_reply(400, "Enter a valid e-mail address.", "INVALID_EMAIL");
  }
  if (password->size() < 8) return error_reply(400, "The password needs at least 8 characters.", "WEAK_PASSWORD");
  {
    std::lock_guard lock(mutex_);
    if (by_email_.contains(key)) {
      return error_reply(409, "An account with this e-mail already exists.", "EMAIL_TAKEN");
    }
  }
  // The slow hash runs without the lock, so that registrations do not hold up every other request.
  Account account;
  account.id = fmt::format("usr_{}", random_hex(8));
  account.email = key;
  if (!slow([&] { account.password_hash = hash_password(*password); })) return no_turn();
  if (account.password_hash.empty()) return error_reply(500, "The password cannot be stored.", "INTERNAL");
  std::lock_guard lock(mutex_);
  if (by_email_.contains(key)) return error_reply(409, "An account with this e-mail already exists.", "EMAIL_TAKEN");
  const auto unverified = std::count_if(accounts_.begin(), accounts_.end(),
                                        [](const auto& entry) { return !entry.second.email_verified; });
  if (static_cast<std::size_t>(unverified) >= kMaxUnverifiedAccounts) {
    Reply refused = error_reply(429, "Too many accounts wait for their e-mail to be verified. Try again later.", "RATE_LIMITED");
    refused.retry_after_seconds = 3600;
    return refused;
  }
  by_email_[key] = account.id;
  const auto [it, inserted] = accounts_.emplace(account.id, std::move(account));
  // A new address gets its first code with the account, as the real service e-mails it.
  issue_code(it->second);
  return signed_in(it->second);
}

Reply Accounts::login(const nlohmann::json& body) {
  const auto email = string_member(body, "email");
  const auto password = string_member(body, "password");
  if (!email || !password) return error_reply(400, "E-mail and password are required.", "INVALID_INPUT");
  std::string id;
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    if (const Account* account = find_by_email(*email)) {
      id = account->id;
      hash = account->password_hash;
    }
  }
  // The slow check runs without the lock, so that one sign-in does not hold up every other request.
  bool matches = false;
  if (!slow([&] { matches = password_matches(id.empty() ? decoy_password_hash() : hash, *password); })) return no_turn();
  const Reply refused = error_reply(401, "Invalid email or password.", "INVALID_CREDENTIALS");
  if (id.empty() || !matches) return refused;
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(id);
  if (account == accounts_.end()) return refused;  // deleted meanwhile
  return signed_in(account->second);
}

std::expected<std::pair<std::string, std::string>, Reply> Accounts::identify(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return std::unexpected(account.error());
  return std::pair((*account)->id, (*account)->display_name.value_or((*account)->email));
}

Reply Accounts::me(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  nlohmann::json user = public_user(**account);
  user["displayName"] = (*account)->display_name ? nlohmann::json(*(*account)->display_name) : nlohmann::json();
  return Reply{200, nlohmann::json{{"user", std::move(user)}}};
}

Reply Accounts::delete_me(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  by_email_.erase((*account)->email);
  accounts_.erase((*account)->id);
  return Reply{204, std::nullopt};
}

Reply Accounts::deletion_preview(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  const Account& a = **account;
  return Reply{200, nlohmann::json{{"blocklists", a.blocklists.size()},
                                   {"devices", a.devices.size()},
                                   {"email", a.email},
                                   {"schedules", a.schedules.size()},
                                   {"sessions", a.sessions.size()}}};
}

void Accounts::issue_code(Account& account) const {
  account.verification_code = fmt::format("{:06}", randombytes_uniform(1'000'000));
  account.code_expires_at_ms = tallowen::platform::clock().wall_ms() + kCodeLifetimeMinutes * 60'000;
  account.code_attempts_left = kCodeAttempts;
  account.code_withdrawn = false;
  log(fmt::format("verification code for {}: {}", for_log(account.email), *account.verification_code));
}

Reply Accounts::request_email_verification(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  Account& a = **account;
  if (a.email_verified) return Reply{200, nlohmann::json{{"alreadyVerified", true}, {"email", a.email}}};
  issue_code(a);
  return Reply{200, nlohmann::json{
                        {"alreadyVerified", false}, {"email", a.email}, {"expiresInMinutes", kCodeLifetimeMinutes}}};
}

Reply Accounts::verify_email(std::string_view token, const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  Account& a = **account;
  if (a.email_verified) return Reply{200, nlohmann::json{{"alreadyVerified", true}, {"email", a.email}}};
  const auto code = string_member(body, "code");
  const bool expired = tallowen::platform::clock().wall_ms() >= a.code_expires_at_ms;
  if (!code || !a.verification_code || expired || !same_secret(*code, *a.verification_code)) {
    if (a.verification_code && --a.code_attempts_left <= 0) {
      a.verification_code.reset();
      a.code_withdrawn = true;
    }
    if (a.code_withdrawn) return error_reply(400, kCodeUsedUp, "ATTEMPTS_EXHAUSTED");
    return error_reply(400, kCodeRefused, "INVALID_CODE");
  }
  a.email_verified = true;
  a.verification_code.reset();
  return Reply{200, nlohmann::json{{"alreadyVerified", false}, {"email", a.email}}};
}

Reply Accounts::request_password_reset(const nlohmann::json& body) {
  const auto email = string_member(body, "email");
  if (!email) return error_reply(400, "E-mail is required.", "INVALID_INPUT");
  if (has_control_character(*email)) return error_reply(400, "Enter a valid e-mail address.", "INVALID_EMAIL");
  log(fmt::format("password reset refused for {}: this service cannot reset passwords",
                  for_log(normalise_email(*email))));
  return error_reply(kResetRefusedStatus, kResetRefused, kResetRefusedCode);
}

Reply Accounts::register_device(std::string_view token, const nlohmann::json& body) {
  const auto device_id = string_member(body, "deviceId");
  if (!device_id || device_id->empty()) return error_reply(400, "deviceId is required.", "INVALID_INPUT");
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  Account& a = **account;
  const bool known = a.devices.contains(*device_id);
  if (!known && a.devices.size() >= options_.max_devices) {
    return error_reply(409, "This account has reached its device limit.", "DEVICE_LIMIT_REACHED");
  }
  nlohmann::json device = {{"id", *device_id}, {"deviceId", *device_id}, {"lastSeenAt", now_rfc3339()}};
  for (const char* key : {"name", "kind", "platform", "model", "osVersion", "appVersion"}) {
    if (auto value = string_member(body, key)) device[key] = *value;
  }
  a.devices[*device_id] = device;
  return Reply{known ? uint16_t{200} : uint16_t{201}, nlohmann::json{{"device", device}}};
}

Reply Accounts::list_devices(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& [id, device] : (*account)->devices) devices.push_back(device);
  return Reply{200, nlohmann::json{{"devices", std::move(devices)}, {"max", options_.max_devices}}};
}

Reply Accounts::delete_device(std::string_view token, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  if ((*account)->devices.erase(std::string(device_id)) == 0) {
    return error_reply(404, "Device not found.", "DEVICE_NOT_FOUND");
  }
  return Reply{204, std::nullopt};
}

Reply Accounts::device_heartbeat(std::string_view token, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  const auto device = (*account)->devices.find(std::string(device_id));
  if (device == (*account)->devices.end()) return error_reply(404, "Device not found.", "DEVICE_NOT_FOUND");
  device->second["lastSeenAt"] = now_rfc3339();
  return Reply{204, std::nullopt};
}

Reply Accounts::onboarding(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  return Reply{200, nlohmann::json{{"onboarding", (*account)->onboarding}}};
}

nlohmann::json Accounts::snapshot_of(const Account& account) const {
  return nlohmann::json{{"blocklists", account.blocklists},
                        {"revision", account.revision},
                        {"schedules", account.schedules},
                        {"sessions", account.sessions}};
}

Reply Accounts::submit_onboarding(std::string_view token, const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  if (!body.is_object() || !body.contains("clientSubmissionId") || !body["clientSubmissionId"].is_string()) {
    return error_reply(400, "The onboarding answers are malformed.", "BAD_REQUEST");
  }
  const auto age = body.find("age");
  if (age != body.end() && !age->is_null() && !age->is_number_integer()) {
    return error_reply(400, "The age must be a whole number.", "BAD_REQUEST");
  }
  if (age != body.end() && age->is_number_integer() && age->get<int64_t>() < kMinimumAge) {
    Reply refused = error_reply(422, "You are below the minimum age.", "AGE_BELOW_MINIMUM");
    (*refused.body)["minimumAge"] = kMinimumAge;
    return refused;
  }
  nlohmann::json record = body;
  record.erase("deviceId");
  record.erase("platform");
  (*account)->onboarding = record;
  return Reply{200, nlohmann::json{{"onboarding", std::move(record)}}};
}

Reply Accounts::sync_pull(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  if (!(*account)->email_verified) return error_reply(403, "Verify your e-mail address first.", "EMAIL_NOT_VERIFIED");
  return Reply{200, snapshot_of(**account)};
}

Reply Accounts::sync_push(std::string_view token, const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  auto account = authenticate(token);
  if (!account) return account.error();
  Account& a = **account;
  if (!a.email_verified) return error_reply(403, "Verify your e-mail address first.", "EMAIL_NOT_VERIFIED");
  for (const char* key : {"blocklists", "sessions", "schedules"}) {
    if (!body.is_object() || !body.contains(key) || !body.at(key).is_array()) {
      return error_reply(400, fmt::format("\"{}\" must be an array.", key), "INVALID_SNAPSHOT");
    }
  }
  if (const auto base = body.find("revision"); base != body.end()) {
    // A revision is never negative and never past the counter's range: anything else would wrap.
    const bool in_range = base->is_number_unsigned() ? base->get<uint64_t>() <= uint64_t{INT64_MAX}
                                                     : base->is_number_integer() && base->get<int64_t>() >= 0;
    if (!in_range) {
      return error_reply(400, "\"revision\" must be a whole number from 0 to 9223372036854775807.",
                         "INVALID_SNAPSHOT");
    }
    if (base->get<int64_t>() != a.revision) {
      Reply conflict = error_reply(409, "The account's data changed since it was pulled.", "REVISION_CONFLICT");
      (*conflict.body)["revision"] = a.revision;
      return conflict;
    }
  }
  if (a.revision == INT64_MAX) {
    return error_reply(400, "The account's revision cannot be raised any further.", "REVISION_OVERFLOW");
  }
  a.blocklists = body.at("blocklists");
  a.sessions = body.at("sessions");
  a.schedules = body.at("schedules");
  ++a.revision;
  return Reply{200, nlohmann::json{{"revision", a.revision}}};
}

Accounts::Account* Accounts::find_by_email(std::string_view email) {
  const auto id = by_email_.find(normalise_email(email));
  return id == by_email_.end() ? nullptr : &accounts_.at(id->second);
}

const Accounts::Account* Accounts::find_by_email(std::string_view email) const {
  const auto id = by_email_.find(normalise_email(email));
  return id == by_email_.end() ? nullptr : &accounts_.at(id->second);
}

std::optional<std::string> Accounts::verification_code(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const Account* account = find_by_email(email);
  if (account == nullptr) return std::nullopt;
  return account->verification_code;
}

std::optional<nlohmann::json> Accounts::snapshot(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const Account* account = find_by_email(email);
  if (account == nullptr) return std::nullopt;
  return snapshot_of(*account);
}

void Accounts::set_display_name(std::string_view email, std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  if (Account* account = find_by_email(email)) account->display_name = std::move(name);
}

void Accounts::set_onboarding(std::string_view email, nlohmann::json record) {
  std::lock_guard lock(mutex_);
  if (Account* account = find_by_email(email)) account->onboarding = std::move(record);
}

}  // namespace tallowen::account_service
