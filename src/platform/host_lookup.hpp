// Resolving a host name the way an application on this machine does. Where systemd-resolved carries the
// service's DNS routing, that is the C library's resolver; elsewhere it is the emulated DNS Client, which honours
// the DNS policy rules of the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowen::platform {

enum class HostLookupStatus {
  resolved,   // the addresses below (possibly none)
  no_data,    // the name exists but has no address
  not_found,  // the name does not exist
  try_again,  // no server gave a usable answer (timeout, failure, refusal)
  failed,     // anything else; see `error`
};

struct HostLookup {
  HostLookupStatus status = HostLookupStatus::failed;
  std::vector<std::string> addresses;  // IPv4 dotted, IPv6 in standard text form, in the resolver's order
  std::string error;
};

// Blocking; bounded by the resolver's own time limits.
HostLookup lookup_host(std::string_view name);

}  // namespace tallowen::platform
