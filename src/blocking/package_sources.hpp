// Debian's package sources are never blocked, so that a session never stops the machine's updates: Debian's own
// hosts sit in the never-block list, and the mirrors the machine's APT sources name (under the system root:
// etc/apt/sources.list and sources.list.d/*.list in the one-line form, sources.list.d/*.sources in the deb822
// form) are read again each time a block begins and count as protected hosts until the next reading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::blocking {

// The host of one source URI, lower-cased ("http://user@Mirror.Example:8080/debian" gives "mirror.example");
// nothing for a URI without a valid host name (file:, cdrom:, an address in brackets).
std::optional<std::string> source_uri_host(std::string_view uri);

// The hosts of the one-line entries ("deb [options] URI suite [components]", "deb-src ...") of a sources.list.
std::vector<std::string> one_line_source_hosts(std::string_view text);

// The hosts of the URIs fields of a deb822 .sources file.
std::vector<std::string> deb822_source_hosts(std::string_view text);

// The hosts every source file of the machine names, sorted and unique; missing or unreadable files name none.
std::vector<std::string> read_package_source_hosts();

// Reads the machine's sources again and protects the hosts they name until the next call.
void refresh_package_sources();

// The hosts the last refresh protected, sorted and unique (none before the first).
std::shared_ptr<const std::vector<std::string>> package_source_hosts();

}  // namespace tallowen::blocking
