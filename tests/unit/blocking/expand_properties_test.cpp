// Properties of wildcard roots, host expansion and exemptions over a few thousand generated site lists.
#include <gtest/gtest.h>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "support/site_generator.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tallowen::blocking {
namespace {

using Names = std::vector<std::string>;

constexpr int kLists = 1500;

void expect_sorted_unique(const Names& names) {
  EXPECT_TRUE(std::ranges::adjacent_find(names, std::ranges::greater_equal{}) == names.end())
      << "not strictly ascending";
}

bool contains(const Names& names, const std::string& name) {
  return std::ranges::binary_search(names, name);
}

void check_roots(const Names& roots) {
  expect_sorted_unique(roots);
  for (const std::string& root : roots) {
    SCOPED_TRACE("root " + root);
    EXPECT_TRUE(blocking::is_valid_host(root));
    EXPECT_FALSE(is_protected_host(root));
    EXPECT_FALSE(is_second_level_suffix(root));
    const std::string_view last = std::string_view(root).substr(root.rfind('.') + 1);
    EXPECT_TRUE(std::ranges::find(SPECIAL_USE_LABELS, last) == SPECIAL_USE_LABELS.end());
    for (const std::string& other : roots) {
      if (other == root) continue;
      EXPECT_FALSE(under_any_root(root, Names{other})) << "under " << other;
    }
  }
}

void check_expansion(const ExpandedHosts& expanded) {
  expect_sorted_unique(expanded.hosts);
  expect_sorted_unique(expanded.left_out);
  for (const std::string& host : expanded.hosts) {
    EXPECT_TRUE(blocking::is_valid_host(host)) << host;
    EXPECT_FALSE(is_protected_host(host)) << "never-blocked name produced: " << host;
  }
  for (const std::string& name : expanded.left_out) EXPECT_TRUE(is_protected_host(name)) << name;
}

TEST(ExpandProperties, RootsExpansionAndExemptionsKeepTheirInvariants) {
  tallowen::test::SiteGenerator generator(424242);
  std::size_t roots_seen = 0;
  std::size_t hosts_seen = 0;
  for (int round = 0; round < kLists; ++round) {
    const Names raw = generator.batch(12);
    const Names sites = blocking::normalize_sites(raw);
    // Raw sites go in too: the hosts-file builder only strips schemes before expanding.
    for (const Names& input : {raw, sites}) {
      const Names roots = wildcard_roots(input);
      check_roots(roots);
      roots_seen += roots.size();

      const ExpandedHosts plain = expand_hosts(input, Names{});
      const ExpandedHosts carried = expand_hosts(input, roots);
      check_expansion(plain);
      check_expansion(carried);
      hosts_seen += plain.hosts.size();
      // Carrying roots only ever removes front doors.
      for (const std::string& host : carried.hosts) EXPECT_TRUE(contains(plain.hosts, host)) << host;

      const Names exemptions = protected_hosts_under(roots);
      expect_sorted_unique(exemptions);
      for (const std::string& entry : exemptions) {
        EXPECT_TRUE(std::ranges::find(NEVER_BLOCK_HOSTS, entry) != NEVER_BLOCK_HOSTS.end()) << entry;
      }
    }
    // Every normalised site is blocked by name, whether or not a root is carried.
    const Names roots = wildcard_roots(sites);
    const Names plain = expand_hosts(sites, Names{}).hosts;
    const Names carried = expand_hosts(sites, roots).hosts;
    for (const std::string& site : sites) {
      EXPECT_TRUE(contains(plain, site)) << site;
      EXPECT_TRUE(contains(carried, site)) << site;
    }
  }
  // The alphabet must reach real roots and hosts, or the checks above prove nothing.
  EXPECT_GT(roots_seen, static_cast<std::size_t>(kLists));
  EXPECT_GT(hosts_seen, static_cast<std::size_t>(kLists) * 4);
}

}  // namespace
}  // namespace tallowen::blocking
