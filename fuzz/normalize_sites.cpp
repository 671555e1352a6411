// Fuzz target: the input's lines are sites as a user might type them. They go through site normalisation,
// wildcard roots, host expansion and exemptions; any broken invariant aborts.
#include "blocking/domain.hpp"
#include "blocking/expand.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using Names = std::vector<std::string>;
namespace blocking = tallowen::blocking;
namespace blocking = tallowen::blocking;

void require(bool holds, const char* invariant, std::string_view subject) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", invariant, static_cast<int>(subject.size()),
               subject.data());
  std::abort();
}

void require_sorted_unique(const Names& names, const char* what) {
  require(std::ranges::adjacent_find(names, std::ranges::greater_equal{}) == names.end(), what,
          names.empty() ? "" : names.front());
}

void check_expansion(const blocking::ExpandedHosts& expanded) {
  require_sorted_unique(expanded.hosts, "expanded hosts sorted and unique");
  require_sorted_unique(expanded.left_out, "left-out names sorted and unique");
  for (const std::string& host : expanded.hosts) {
    require(blocking::is_valid_host(host), "expanded host valid", host);
    require(!blocking::is_protected_host(host), "expanded host not protected", host);
  }
  for (const std::string& name : expanded.left_out) require(blocking::is_protected_host(name), "left out is protected", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Names sites;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    sites.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  for (const std::string& site : sites) {
    if (const auto stripped = blocking::strip_scheme(site)) require(!stripped->empty(), "strip_scheme non-empty", site);
    const auto host = blocking::normalize_host(site);
    if (!host) continue;
    require(blocking::is_valid_host(*host), "normalized host valid", *host);
    require(!blocking::is_protected_host(*host), "normalized host not protected", *host);
    const auto again = blocking::normalize_host(*host);
    if (host->starts_with("www.")) {
      // Normalising strips one "www." only: the rest is kept as it is when it is still a blockable host.
      const std::string once = host->substr(4);
      const bool kept = blocking::is_valid_host(once) && !blocking::is_protected_host(once);
      require(again == (kept ? std::optional<std::string>(once) : std::nullopt), "normalizing again strips one www.",
              *host);
    } else {
      require(again == host, "normalize_host idempotent", *host);
    }
  }

  const Names hosts = blocking::normalize_sites(sites);
  std::unordered_set<std::string> seen;
  for (const std::string& host : hosts) {
    require(seen.insert(host).second, "normalize_sites unique", host);
    require(blocking::is_valid_host(host), "normalize_sites valid", host);
  }

  for (const Names* list : std::initializer_list<const Names*>{&sites, &hosts}) {
    const Names roots = blocking::wildcard_roots(*list);
    require_sorted_unique(roots, "roots sorted and unique");
    for (const std::string& root : roots) {
      require(blocking::is_valid_host(root), "root valid", root);
      require(!blocking::is_protected_host(root), "root not protected", root);
      require(!blocking::is_second_level_suffix(root), "root not a second-level suffix", root);
      for (const std::string& other : roots) {
        require(other == root || !blocking::under_any_root(root, std::span<const std::string>(&other, 1)),
                "no root under another root", root);
      }
    }
    const Names exemptions = blocking::protected_hosts_under(roots);
    require_sorted_unique(exemptions, "exemptions sorted and unique");
    for (const std::string& entry : exemptions) {
      require(std::ranges::find(blocking::NEVER_BLOCK_HOSTS, entry) != blocking::NEVER_BLOCK_HOSTS.end(),
              "exemption is a never-block entry", entry);
    }
    const blocking::ExpandedHosts plain = blocking::expand_hosts(*list, Names{});
    const blocking::ExpandedHosts carried = blocking::expand_hosts(*list, roots);
    check_expansion(plain);
    check_expansion(carried);
    for (const std::string& host : carried.hosts) {
      require(std::ranges::binary_search(plain.hosts, host), "carried expansion within plain expansion", host);
    }
  }
  const Names blocked = blocking::expand_hosts(hosts, Names{}).hosts;
  for (const std::string& host : hosts) {
    require(std::ranges::binary_search(blocked, host), "every normalized site is blocked by name", host);
  }
  return 0;
}
