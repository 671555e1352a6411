#include "blocking/expand.hpp"

#include <algorithm>
#include <set>

#include "blocking/package_sources.hpp"
#include "platform/ascii.hpp"

namespace tallowen::blocking {
namespace {

// First labels of two-label names that read as a public second-level suffix under a country code.
constexpr std::array<std::string_view, 23> kSuffixFirstLabels = {
    "co",  "ac",  "or",  "ne",  "com", "net", "org", "gov", "gob", "edu", "mil",  "nom",
    "biz", "gen", "ltd", "plc", "sch", "asn", "pro", "info", "conf", "priv", "name",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::ranges::find(table, text) != table.end();
}

std::size_t label_count(std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count(name, '.')) + 1;
}

std::string_view last_label(std::string_view name) {
  return name.substr(name.rfind('.') + 1);
}

bool lies_under(std::string_view host, std::string_view root) {
  return root.size() < host.size() && host.ends_with(root) && host[host.size() - root.size() - 1] == '.';
}

// The valid site roots, ascending, duplicates merged.
std::set<std::string> valid_site_roots(std::span<const std::string> sites) {
  std::set<std::string> names;
  for (const std::string& site : sites) {
    std::string root = site_root(site);
    if (blocking::is_valid_host(root)) names.insert(std::move(root));
  }
  return names;
}

// The never-block list with the package sources of the last refresh, taken once per call of the functions below.
bool protected_among(std::string_view host, const std::vector<std::string>& package_sources) {
  return matches_domain_list(host, NEVER_BLOCK_HOSTS) ||
         std::binary_search(package_sources.begin(), package_sources.end(), host);
}

bool is_registrable(std::string_view name) {
  switch (label_count(name)) {
    case 2:
      return !contains(SECOND_LEVEL_SUFFIXES, name);
    case 3:  // its last two labels form a listed suffix
      return contains(SECOND_LEVEL_SUFFIXES, name.substr(name.find('.') + 1));
    default:
      return false;
  }
}

}  // namespace

bool matches_domain_entry(std::string_view host, std::string_view entry) {
  if (!entry.starts_with('.')) return host == entry;
  return host == entry.substr(1) || (host.size() > entry.size() && host.ends_with(entry));
}

bool is_protected_host(std::string_view host) { return protected_among(host, *package_source_hosts()); }

bool is_blockable(std::string_view host) {
  return blocking::is_valid_host(host) && !is_protected_host(host);
}

bool under_any_root(std::string_view host, std::span<const std::string> roots) {
  return std::ranges::any_of(roots, [host](std::string_view root) { return root == host || lies_under(host, root); });
}

std::string site_root(std::string_view site) {
  std::string root = platform::ascii_lower(blocking::trim_white_space(site));
  if (root.starts_with("https://")) {
    root.erase(0, 8);
  } else if (root.starts_with("http://")) {
    root.erase(0, 7);
  }
  while (root.ends_with('.')) root.pop_back();
  return root;
}

bool is_second_level_suffix(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) return false;
  return name.size() - dot - 1 == 2 && contains(kSuffixFirstLabels, name.substr(0, dot));
}

std::vector<std::string> wildcard_roots(std::span<const std::string> sites) {
  const std::shared_ptr<const std::vector<std::string>> package_sources = package_source_hosts();
  std::set<std::string> candidates;
  for (const std::string& name : valid_site_roots(sites)) {
    if (protected_among(name, *package_sources) || contains(SPECIAL_USE_LABELS, last_label(name)) || is_second_level_suffix(name)) {
      continue;
    }
    candidates.insert(name);
  }
  // A name under another candidate is already covered by that candidate's wildcard.
  std::vector<std::string> roots;
  for (const std::string& name : candidates) {
    bool covered = false;
    for (auto dot = name.find('.'); dot != std::string::npos && !covered; dot = name.find('.', dot + 1)) {
      covered = candidates.contains(name.substr(dot + 1));
    }
    if (!covered) roots.push_back(name);
  }
  return roots;
}

ExpandedHosts expand_hosts(std::span<const std::string> sites, std::span<const std::string> carried_roots) {
  const std::shared_ptr<const std::vector<std::string>> package_sources = package_source_hosts();
  const std::set<std::string> roots = valid_site_roots(sites);
  std::vector<std::string> expanded;
  expanded.reserve(roots.size() * (FRONT_DOORS.size() + 2));
  for (const std::string& name : roots) {
    if (protected_among(name, *package_sources)) continue;
    if (!name.starts_with("www.")) expanded.push_back("www." + name);
    // The DNS policy layer already answers every name under a carried root.
    if (!carried_roots.empty() && under_any_root(name, carried_roots)) {
      expanded.push_back(name);
      continue;
    }
    if (is_registrable(name) && !is_second_level_suffix(name)) {
      for (std::string_view door : FRONT_DOORS) expanded.push_back(std::string(door) + "." + name);
    }
    expanded.push_back(name);
  }
  std::sort(expanded.begin(), expanded.end());
  expanded.erase(std::unique(expanded.begin(), expanded.end()), expanded.end());
  ExpandedHosts result;
  result.hosts.reserve(expanded.size());
  for (std::string& name : expanded) {
    if (protected_among(name, *package_sources)) {
      result.left_out.push_back(std::move(name));
    } else if (blocking::is_valid_host(name)) {
      result.hosts.push_back(std::move(name));
    }
  }
  return result;
}

std::vector<std::string> protected_hosts_under(std::span<const std::string> roots) {
  std::set<std::string> entries;
  for (std::string_view entry : NEVER_BLOCK_HOSTS) {
    std::string_view name = entry;
    while (name.starts_with('.')) name.remove_prefix(1);
    if (under_any_root(name, roots)) entries.emplace(entry);
  }
  for (const std::string& host : *package_source_hosts()) {
    if (under_any_root(host, roots)) entries.insert(host);
  }
  return {entries.begin(), entries.end()};
}

}  // namespace tallowen::blocking
