// Resolving a host name the way the machine's programs do: through the C library (getaddrinfo), so nsswitch,
// the hosts file, resolv.conf or systemd-resolved's stub all apply. The emulated DNS Client (dns_client.hpp)
// is not the machine's resolver: it stands in for the Windows DNS Client in tests, and only tallowen-resolve
// asks it.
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

class HostResolver {
 public:
  virtual ~HostResolver() = default;

  // Blocking; bounded by the resolver's own time limits.
  virtual HostLookup lookup(std::string_view name) = 0;
};

// The machine's resolver: the C library's. Only under a temporary system root, the variable
// TALLOWEN_MACHINE_RESOLVER=emulated makes the emulated DNS Client stand in for it, for tests that want the
// machine to follow the DNS policy rules (and so reach the sink).
HostResolver& machine_resolver();

}  // namespace tallowen::platform
