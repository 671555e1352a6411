/*
 * Resolves a host name to a status and a list of numeric addresses, through the C library or,
 * under a sysroot other than "/", through the emulated DNS client when the environment asks for
 * it. Both resolvers translate their own outcomes into the same HostLookup, so a caller of
 * machine_resolver handles either alike.
 */
#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/dns_client.hpp"
#include "platform/dns_message.hpp"
#include "platform/registry.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

// An unknown address family or a failed conversion gives an empty text, which the lookup leaves
// out of its list.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
  } else {
    return {};
  }
  return text;
}

class CLibraryResolver final : public HostResolver {
 public:
  HostLookup lookup(std::string_view name) override {
    HostLookup lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The view need not end in a null character, which getaddrinfo needs, hence the copy.
    const std::string host(name);
    const int code = ::getaddrinfo(host.c_str(), "80", &hints, &found);
    switch (code) {
      case 0:
        lookup.status = HostLookupStatus::resolved;
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
          if (std::string text = address_text(entry->ai_addr); !text.empty()) {
            lookup.addresses.push_back(std::move(text));
          }
        }
        ::freeaddrinfo(found);
        return lookup;
      case EAI_NONAME:
        lookup.status = HostLookupStatus::not_found;
        return lookup;
#ifdef EAI_NODATA
      case EAI_NODATA:
        lookup.status = HostLookupStatus::no_data;
        return lookup;
#endif
      case EAI_AGAIN:
        lookup.status = HostLookupStatus::try_again;
        return lookup;
      default:
        lookup.status = HostLookupStatus::failed;
        lookup.error = ::gai_strerror(code);
        return lookup;
    }
  }
};

// The emulated DNS Client in the machine's place: a test's way of saying that the machine follows the rules.
class EmulatedClientResolver final : public HostResolver {
 public:
  HostLookup lookup(std::string_view name) override {
    // Asks for type A only, whereas the C library resolver above takes both address families.
    const DnsResolution resolution = resolve_name(system_registry(), name, kDnsTypeA);
    HostLookup lookup;
    switch (resolution.outcome) {
      case DnsOutcome::answered:
        lookup.status = HostLookupStatus::resolved;
        lookup.addresses = resolution.addresses;
        break;
      case DnsOutcome::no_data: lookup.status = HostLookupStatus::no_data; break;
      case DnsOutcome::not_found: lookup.status = HostLookupStatus::not_found; break;
      case DnsOutcome::server_failure:
      case DnsOutcome::refused:
      // All three may pass, so they share the status that EAI_AGAIN gets above; resolution.detail
      // is kept only for a failed outcome.
      case DnsOutcome::timed_out: lookup.status = HostLookupStatus::try_again; break;
      case DnsOutcome::failed:
        lookup.status = HostLookupStatus::failed;
        lookup.error = resolution.detail.empty() ? std::string("resolution failed") : resolution.detail;
        break;
    }
    return lookup;
  }
};

bool emulated_client_stands_in() {
  // With the real root the variable is not even read, so setting it there changes nothing.
  // Elsewhere only the exact text "emulated" counts: unset or "Emulated" leaves the C library in
  // charge.
  if (sysroot() == "/") return false;
  const char* value = std::getenv("TALLOWEN_MACHINE_RESOLVER");
  return value != nullptr && std::string_view(value) == "emulated";
}

}  // namespace

HostResolver& machine_resolver() {
  // Never destroyed: a lookup that timed out still runs on its own thread and may outlive the exit handlers.
  static CLibraryResolver& c_library = *new CLibraryResolver;
  static EmulatedClientResolver& emulated = *new EmulatedClientResolver;
  // Decided anew at each call, so a changed variable takes effect at the next one; references
  // handed out earlier stay valid.
  if (emulated_client_stands_in()) return emulated;
  return c_library;
}

}  // namespace tallowen::platform
