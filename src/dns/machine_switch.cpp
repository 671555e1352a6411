#include "dns/machine_switch.hpp"

#include <cstdint>

#include "platform/registry_values.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;

bool group_policy_nrpt_absent(const platform::Registry& registry) {
  return !registry.open_key(GROUP_POLICY_KEY).has_value();
}

bool wildcard_switch_on(const platform::Registry& registry) {
  if (!registry.open_key(SERVICE_KEY)) return true;
  const platform::RegistryResult<platform::RegistryValue> value = registry.query_value(SERVICE_KEY, SWITCH_VALUE);
  if (!value || value->data.size() != 4) return true;
  const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(value->data[i])); };
  uint32_t number = 0;
  if (value->type == platform::kRegDword) {
    number = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  } else if (value->type == platform::kRegDwordBigEndian) {
    number = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  } else {
    return true;
  }
  return number != 0;
}

std::optional<std::string> read_switch_reason(const platform::Registry& registry) {
  if (!registry.open_key(SERVICE_KEY)) return std::nullopt;
  const platform::RegistryResult<platform::RegistryValue> value = registry.query_value(SERVICE_KEY, SWITCH_REASON_VALUE);
  if (!value) return std::nullopt;
  std::optional<std::string> text = platform::value_text(*value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

platform::RegistryResult<void> set_wildcard_switch_off(platform::Registry& registry, std::string_view reason) {
  if (auto created = registry.create_key(SERVICE_KEY); !created) return created;
  if (auto off = registry.set_value(SERVICE_KEY, SWITCH_VALUE, platform::dword_value(0)); !off) return off;
  return registry.set_value(SERVICE_KEY, SWITCH_REASON_VALUE, platform::sz_value(reason));
}

platform::RegistryResult<bool> clear_misread_switch(platform::Registry& registry) {
  const std::optional<std::string> reason = read_switch_reason(registry);
  if (!reason) return false;
  const bool misread = reason->find("os error 11004") != std::string::npos && reason->find(" [0.") == std::string::npos;
  if (!misread) return false;
  if (auto opened = registry.open_key(SERVICE_KEY); !opened) return std::unexpected(opened.error());
  if (auto deleted = registry.delete_value(SERVICE_KEY, SWITCH_VALUE); !deleted) return std::unexpected(deleted.error());
  (void)registry.delete_value(SERVICE_KEY, SWITCH_REASON_VALUE);  // the switch is cleared; a leftover reason is harmless
  return true;
}

}  // namespace tallowen::dns
