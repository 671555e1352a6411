// The accounts' part of the service's saved data.
#include <sodium.h>

#include <string>

#include <fmt/format.h>

#include "bin/tallowen-account-service/accounts.hpp"

namespace tallowen::account_service {

namespace {

std::string to_hex(const std::string& bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  hex.pop_back();
  return hex;
}

// The bytes of lower- or upper-case hexadecimal text; throws like a wrong JSON type when it is not that.
std::string from_hex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr,
                     &length, &end) != 0 ||
      end != hex.data() + hex.size())
    throw nlohmann::json::type_error::create(302, "not hexadecimal text", nullptr);
  bytes.resize(length);
  return bytes;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

std::optional<std::string> read_optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Reads one array member of the saved object; a missing or non-array member reads as empty.
const nlohmann::json& entries(const nlohmann::json& saved, const char* key) {
  static const nlohmann::json none = nlohmann::json::array();
  if (!saved.is_object()) return none;
  const auto found = saved.find(key);
  return found != saved.end() && found->is_array() ? *found : none;
}

}  // namespace

nlohmann::json Accounts::saved() const {
  std::lock_guard lock(mutex_);
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& [id, account] : accounts_) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& [device_id, device] : account.devices) devices.push_back(device);
    accounts.push_back({{"id", account.id},
                        {"email", account.email},
                        {"password_hash", account.password_hash},
                        {"email_verified", account.email_verified},
                        {"display_name", optional_text(account.display_name)},
                        {"verification_code", optional_text(account.verification_code)},
                        {"code_expires_at_ms", account.code_expires_at_ms},
                        {"code_attempts_left", account.code_attempts_left},
                        {"devices", std::move(devices)},
                        {"onboarding", account.onboarding},
                        {"blocklists", account.blocklists},
                        {"sessions", account.sessions},
                        {"schedules", account.schedules},
                        {"revision", account.revision}});
  }
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& [digest, grant] : tokens_) {
    tokens.push_back({{"digest", to_hex(digest)}, {"user_id", grant.user_id}, {"expires_at_ms", grant.expires_at_ms}});
  }
  return {{"accounts", std::move(accounts)}, {"tokens", std::move(tokens)}};
}

Accounts::Account Accounts::saved_account(const nlohmann::json& entry) {
  Account account;
  account.id = entry.at("id").get<std::string>();
  account.email = entry.at("email").get<std::string>();
  account.password_hash = entry.at("password_hash").get<std::string>();
  account.email_verified = entry.at("email_verified").get<bool>();
  account.display_name = read_optional_text(entry.at("display_name"));
  account.verification_code = read_optional_text(entry.at("verification_code"));
  account.code_expires_at_ms = entry.at("code_expires_at_ms").get<int64_t>();
  account.code_attempts_left = entry.at("code_attempts_left").get<int>();
  for (const nlohmann::json& device : entry.at("devices")) {
    account.devices[device.at("id").get<std::string>()] = device;
  }
  account.onboarding = entry.at("onboarding");
  for (auto [key, into] : {std::pair{"blocklists", &account.blocklists}, std::pair{"sessions", &account.sessions},
                           std::pair{"schedules", &account.schedules}}) {
    *into = entry.at(key);
    if (!into->is_array()) throw nlohmann::json::type_error::create(302, "not an array", nullptr);
  }
  account.revision = entry.at("revision").get<int64_t>();
  return account;
}

std::pair<std::string, Accounts::TokenGrant> Accounts::saved_sign_in(const nlohmann::json& entry) {
  return {from_hex(entry.at("digest").get<std::string>()),
          TokenGrant{entry.at("user_id").get<std::string>(), entry.at("expires_at_ms").get<int64_t>()}};
}

bool Accounts::reads_as_saved_account(const nlohmann::json& entry) {
  try {
    const Account account = saved_account(entry);
    return !account.id.empty() && !account.email.empty();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool Accounts::reads_as_saved_sign_in(const nlohmann::json& entry) {
  try {
    saved_sign_in(entry);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::vector<std::string> Accounts::restore(const nlohmann::json& saved) {
  std::lock_guard lock(mutex_);
  accounts_.clear();
  by_email_.clear();
  tokens_.clear();
  std::vector<std::string> skipped;
  std::size_t index = 0;
  for (const nlohmann::json& entry : entries(saved, "accounts")) {
    const std::size_t at = index++;
    try {
      Account account = saved_account(entry);
      if (account.id.empty() || account.email.empty() || accounts_.contains(account.id) ||
          by_email_.contains(account.email)) {
        skipped.push_back(fmt::format("account {}: no id or address, or one already taken", at));
        continue;
      }
      by_email_[account.email] = account.id;
      accounts_.emplace(account.id, std::move(account));
    } catch (const nlohmann::json::exception& error) {
      skipped.push_back(fmt::format("account {}: {}", at, error.what()));
    }
  }
  index = 0;
  for (const nlohmann::json& entry : entries(saved, "tokens")) {
    const std::size_t at = index++;
    try {
      auto [digest, grant] = saved_sign_in(entry);
      tokens_[std::move(digest)] = std::move(grant);
    } catch (const nlohmann::json::exception& error) {
      skipped.push_back(fmt::format("sign-in {}: {}", at, error.what()));
    }
  }
  return skipped;
}

std::optional<PendingCode> newest_pending_code(const nlohmann::json& saved, int64_t now_ms) {
  std::optional<PendingCode> newest;
  for (const nlohmann::json& entry : entries(saved, "accounts")) {
    try {
      if (entry.at("email_verified").get<bool>() || entry.at("verification_code").is_null()) continue;
      PendingCode pending{entry.at("email").get<std::string>(), entry.at("verification_code").get<std::string>(),
                          entry.at("code_expires_at_ms").get<int64_t>()};
      // Every code lives as long: the one that expires last was sent last.
      if (pending.expires_at_ms > now_ms && (!newest || pending.expires_at_ms > newest->expires_at_ms))
        newest = std::move(pending);
    } catch (const nlohmann::json::exception&) {
    }
  }
  return newest;
}

}  // namespace tallowen::account_service
