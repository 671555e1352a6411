// The system's DNS servers as the resolver configuration names them: the "nameserver" lines of
// <sysroot>/etc/resolv.conf. Only IPv4 servers are taken; IPv6 servers are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

using Ipv4Address = std::array<uint8_t, 4>;

// <sysroot>/etc/resolv.conf
std::filesystem::path resolv_conf_path();

// The IPv4 addresses of the nameserver lines, in file order (comments after "#" or ";" ignored).
std::vector<Ipv4Address> parse_resolv_conf_nameservers(std::string_view text);

// The servers of the system's resolv.conf; a missing file lists none. Errors "read {path}: message (os error N)".
Result<std::vector<Ipv4Address>> system_dns_server_addresses();

}  // namespace tallowen::platform
