// The accounts' part of the service's saved data.
#include <sodium.h>

#include <string>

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

std::size_t Accounts::restore(const nlohmann::json& saved) {
  std::lock_guard lock(mutex_);
  std::size_t skipped = 0;
  for (const nlohmann::json& entry : entries(saved, "accounts")) {
    try {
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
      if (account.id.empty() || account.email.empty() || accounts_.contains(account.id) ||
          by_email_.contains(account.email)) {
        ++skipped;
        continue;
      }
      by_email_[account.email] = account.id;
      accounts_.emplace(account.id, std::move(account));
    } catch (const nlohmann::json::exception&) {
      ++skipped;
    }
  }
  for (const nlohmann::json& entry : entries(saved, "tokens")) {
    try {
      tokens_[from_hex(entry.at("digest").get<std::string>())] =
          TokenGrant{entry.at("user_id").get<std::string>(), entry.at("expires_at_ms").get<int64_t>()};
    } catch (const nlohmann::json::exception&) {
      ++skipped;
    }
  }
  return skipped;
}

}  // namespace tallowen::account_service
