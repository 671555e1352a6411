// Site roots and host expansion: from normalised sites, the wildcard roots the DNS policy layer sends to the
// sink resolver, the exact host names the hosts-file block lists, and the never-block list that keeps the
// operating system, sign-in and this product reachable. Pure functions shared by both programs.
#pragma once

#include "blocking/domain.hpp"
#include "tallowen/config.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::blocking {

namespace detail {

inline constexpr std::string_view kWebDomain = tallowen::config::kWebDomain;
static_assert(blocking::is_valid_host(kWebDomain), "the configured web domain must be a valid lower-case host name");

// "." followed by the product's web domain, built at compile time from the configuration.
inline constexpr auto kWebDomainEntry = [] {
  std::array<char, kWebDomain.size() + 1> entry{};
  entry[0] = '.';
  std::ranges::copy(kWebDomain, entry.begin() + 1);
  return entry;
}();

}  // namespace detail

// Names never blocked. An entry beginning with "." stands for that domain and every name under it; any other
// entry for exactly that host. The Microsoft account hosts share live.com, which is not itself protected, so
// blocking live.com (Outlook) keeps them reachable as exemptions. Debian's package hosts stand where Windows
// Update's would; the mirrors the machine's APT sources name are protected too (package_sources.hpp).
inline constexpr auto NEVER_BLOCK_HOSTS = std::to_array<std::string_view>({
    std::string_view(detail::kWebDomainEntry.data(), detail::kWebDomainEntry.size()),  // the product's own web domain
    ".localhost",           // the local host
    ".microsoft.com",       // Microsoft's main web domain
    "deb.debian.org",       // Debian's package distribution
    "security.debian.org",  // Debian's security updates
    "watson.live.com",      // Windows Error Reporting
    "login.live.com",       // Microsoft account sign-in
    "api.login.live.com",   // Microsoft account sign-in API
    "account.live.com",     // Microsoft account management
    ".googleapis.com",      // Google's API domain
    ".gstatic.com",         // Google's static-content domain
    ".microsoftonline.com", // Microsoft online-services (Entra ID) sign-in
    ".windows.com",         // Microsoft's domain named after Windows
    ".azure.com",           // Microsoft's cloud services
});
static_assert(NEVER_BLOCK_HOSTS.size() == 14);

// Public second-level suffixes under which the next label is the registrable name.
inline constexpr auto SECOND_LEVEL_SUFFIXES = std::to_array<std::string_view>({
    "co.uk",  "org.uk", "gov.uk", "ac.uk",  "com.au", "net.au", "org.au", "edu.au", "co.nz",  "org.nz", "co.jp",
    "ne.jp",  "or.jp",  "ac.jp",  "com.br", "org.br", "com.mx", "gob.mx", "com.ar", "org.ar", "com.co", "com.pe",
    "com.ve", "com.uy", "com.ec", "com.tr", "co.in",  "co.za",  "com.sg", "com.cn", "net.cn", "org.cn", "com.tw",
    "com.hk", "co.kr",  "co.il",  "com.ua", "co.id",  "com.my", "com.ph", "co.th",  "com.vn", "com.pk", "com.ng",
    "co.ke",  "com.eg", "com.sa", "co.ae",  "com.tn", "co.ma",  "com.pl", "com.pt", "com.gr", "com.ro",
});
static_assert(SECOND_LEVEL_SUFFIXES.size() == 54);

// Sub-domains that commonly serve the same site as its registrable name.
inline constexpr std::array<std::string_view, 6> FRONT_DOORS = {"m", "mobile", "app", "web", "old", "new"};

// Last labels of names that only resolve locally or never publicly; they never become wildcard roots.
inline constexpr auto SPECIAL_USE_LABELS = std::to_array<std::string_view>({
    "lan",     "arpa",    "home",    "corp",     "test",     "local",     "onion",
    "invalid", "example", "private", "internal", "intranet", "localhost", "localdomain",
});
static_assert(SPECIAL_USE_LABELS.size() == 14);

// True when the entry matches the host: a "."-entry matches the bare domain and every name under it, any
// other entry only the identical host.
bool matches_domain_entry(std::string_view host, std::string_view entry);

// True when some entry of the list matches the host. Compares in place, without allocating.
template <std::ranges::input_range Entries>
  requires std::convertible_to<std::ranges::range_reference_t<const Entries&>, std::string_view>
bool matches_domain_list(std::string_view host, const Entries& entries) {
  return std::ranges::any_of(entries, [host](std::string_view entry) { return matches_domain_entry(host, entry); });
}

// True when the host is on the never-block list or is a package source of the machine (package_sources.hpp).
bool is_protected_host(std::string_view host);

// True for a valid host name that is not on the never-block list.
bool is_blockable(std::string_view host);

// True when the host equals a root or lies under one ("." boundary). Compares in place, without allocating.
bool under_any_root(std::string_view host, std::span<const std::string> roots);

// The site trimmed, lower-cased, without one leading "https://" or "http://" and without trailing dots.
std::string site_root(std::string_view site);

// True for a two-label name shaped like a public second-level suffix ("co.uk", "com.de").
bool is_second_level_suffix(std::string_view name);

// The names the DNS policy layer blocks with every name under them: the valid site roots that are not
// protected, not special-use and not second-level suffixes, and do not lie under another such root. Sorted.
std::vector<std::string> wildcard_roots(std::span<const std::string> sites);

struct ExpandedHosts {
  std::vector<std::string> hosts;     // blockable names for the hosts-file block, sorted, unique
  std::vector<std::string> left_out;  // expanded names dropped because they are protected, sorted, unique
};

// Each site with its "www." form and, for a registrable name, its front doors; a site under one of the
// carried roots (the wildcard roots the DNS policy layer is known to carry) gets only itself and "www.".
ExpandedHosts expand_hosts(std::span<const std::string> sites, std::span<const std::string> carried_roots);

// The never-block entries, as written, and the machine's package sources that equal one of the roots or lie
// under one: the exemptions a wildcard rule needs. Sorted, unique.
std::vector<std::string> protected_hosts_under(std::span<const std::string> roots);

}  // namespace tallowen::blocking
