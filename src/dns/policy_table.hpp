// The service's rules in the registry: applying a wanted list of identities (the additions in one batch with one
// flush, in groups that are written whole or rolled back, then deletion of own rules no longer wanted), reading
// the own rules back, and removing them all. A rule is the service's own exactly when its key's DisplayName is
// "Tallowen"; rules of other software beside them are never changed, unless one sits under the very key name a
// wanted rule derives.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "dns/rules.hpp"
#include "platform/registry.hpp"
#include "platform/result.hpp"

namespace tallowen::dns {

inline constexpr std::string_view LOG_TARGET = "tallowen::dns";

struct ApplyCounts {
  std::size_t added = 0;    // rules written in complete groups
  std::size_t removed = 0;  // own rules deleted because they are no longer wanted
  bool operator==(const ApplyCounts&) const = default;
};

// The service's own rules in enumeration order; no policy key reads as none.
tallowen::Result<std::vector<NrptRuleEntry>> read_nrpt_rules(const tallowen::platform::Registry& registry);

// Makes the own rules equal the wanted identities (unparsable ones ignored). On failure the registry holds every
// group and every deletion that succeeded; the caller applies again later, which repairs the rest.
tallowen::Result<ApplyCounts> apply_nrpt_rules(tallowen::platform::Registry& registry,
                                               std::span<const std::string> wanted);

// The identities of the own rules as found, sorted, each once; an entry that is not one readable rule gives "?"
// followed by its key name, which never equals a wanted identity.
tallowen::Result<std::vector<std::string>> nrpt_rules_intact(const tallowen::platform::Registry& registry);

// The roots of the wildcard rules among the identities, in order, without their leading dots.
std::vector<std::string> applied_wildcard_roots(std::span<const std::string> identities);

// Deletes every own rule; returns how many were deleted.
tallowen::Result<std::size_t> remove_own_nrpt_rules(tallowen::platform::Registry& registry);

// The missing identities in write groups: per wildcard rule, the exemptions under its root and then the rule
// itself; the exemptions whose wildcard rule is not missing form one final group.
std::vector<std::vector<std::string>> group_rules_by_root(std::span<const std::string> identities);

}  // namespace tallowen::dns
