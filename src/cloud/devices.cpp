#include "cloud/devices.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/machine_facts.hpp"
#include "records/account.hpp"
#include "tallowen/config.hpp"

namespace tallowen::cloud {

namespace {

constexpr std::string_view kLogTarget = "tallowen::cloud";

// The service's limit on paired devices when it is an integer within the signed 64-bit range.
std::optional<int64_t> device_limit(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto max = reply.find("max");
  if (max == reply.end()) return std::nullopt;
  if (max->is_number_unsigned()) {
    const auto value = max->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (max->is_number_integer()) return max->get<int64_t>();
  return std::nullopt;
}

}  // namespace

nlohmann::json device_registration_body(std::string_view device_id) {
  nlohmann::json body = {{"name", device_name()},
                         {"platform", platform::kDevicePlatform},
                         {"kind", "desktop"},
                         {"deviceId", std::string(device_id)},
                         {"model", device_model()},
                         {"appVersion", tallowen::config::kVersion}};
  if (auto version = windows_os_version()) body["osVersion"] = std::move(*version);
  return body;
}

ApiResult<void> register_device(const store::Db& db) {
  const auto token = load_cloud_token();
  if (!token) return {};
  const std::string device_id = device_identity(db);
  return cloud_post("/devices", *token, device_registration_body(device_id));
}

void register_device_after_sign_in(const store::Db& db) {
  if (auto registered = register_device(db); !registered) {
    tallowen::platform::log_warn(kLogTarget, "device registration failed ({}): {}", registered.error().status,
                                 registered.error().message);
  }
}

Result<std::string> register_device_cmd(const store::Db& db) {
  auto registered = register_device(db);
  if (!registered && registered.error().status == 409) {
    tallowen::platform::log_warn(kLogTarget, "device slot unavailable: {}", registered.error().message);
  } else if (!registered) {
    return tallowen::fail(std::move(registered.error().message));
  }
  return std::string("null");
}

Result<std::string> device_list(const store::Db& db, runtime::EventSink& events) {
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  records::DeviceList list;
  list.this_device_id = device_identity(db);
  auto reply = cloud_get("/devices", *token);
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  if (reply->is_object()) {
    if (const auto devices = reply->find("devices"); devices != reply->end() && devices->is_array()) {
      list.devices.assign(devices->begin(), devices->end());
    }
  }
  list.max = device_limit(*reply);
  return records::device_list_to_json(list);
}

Result<std::string> unpair_device(const store::Db& db, runtime::EventSink& events) {
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  const std::string device_id = device_identity(db);
  if (auto removed = cloud_delete(fmt::format("/devices/{}", device_id), *token); !removed) {
    return tallowen::fail(map_api_error(db, events, removed.error()));
  }
  return std::string("null");
}

}  // namespace tallowen::cloud
