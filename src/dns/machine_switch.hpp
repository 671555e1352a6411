// Whether the wildcard layer may run on this machine: not while Group Policy delivers its own DNS policy rules,
// and not once the self-check has switched it off for good (WildcardLayer = 0 under the service's own key, with
// the reason beside it). The readers never fail: a registry error reads as the harmless default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace tallowen::dns {

inline constexpr std::string_view GROUP_POLICY_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
inline constexpr std::string_view SERVICE_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tallowen";
inline constexpr std::string_view SWITCH_VALUE = "WildcardLayer";
inline constexpr std::string_view SWITCH_REASON_VALUE = "WildcardLayerDisabledReason";

// True when no Group Policy rule key can be opened (an empty one counts as present).
bool group_policy_nrpt_absent(const tallowen::platform::Registry& registry);

// False only when WildcardLayer holds the number 0 (REG_DWORD, or REG_DWORD_BIG_ENDIAN, of exactly 4 bytes).
bool wildcard_switch_on(const tallowen::platform::Registry& registry);

// The reason the layer was switched off; nothing when it is missing, empty or not text.
std::optional<std::string> read_switch_reason(const tallowen::platform::Registry& registry);

// Switches the layer off with the reason: WildcardLayer = 0 first, then the reason.
tallowen::platform::RegistryResult<void> set_wildcard_switch_off(tallowen::platform::Registry& registry,
                                                                 std::string_view reason);

// Clears a switch an older self-check wrote after misreading a no-data answer (its reason names
// "os error 11004" and carries no version tag " [0."): true when cleared, false when there was nothing to clear.
tallowen::platform::RegistryResult<bool> clear_misread_switch(tallowen::platform::Registry& registry);

}  // namespace tallowen::dns
