// Properties of site normalisation over a few thousand generated texts.
#include <gtest/gtest.h>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "platform/ascii.hpp"
#include "support/site_generator.hpp"

#include <set>
#include <string>
#include <vector>

namespace tallowen::blocking {
namespace {

constexpr int kTexts = 4000;

TEST(NormalizeHostProperties, OutputIsAValidUnprotectedHostAndStable) {
  tallowen::test::SiteGenerator generator(20240517);
  int accepted = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string site = generator.next();
    const auto host = normalize_host(site);
    if (!host) continue;
    ++accepted;
    SCOPED_TRACE("site \"" + site + "\" -> \"" + *host + "\"");
    EXPECT_TRUE(is_valid_host(*host));
    EXPECT_FALSE(blocking::is_protected_host(*host));
    // Normalising again changes nothing, except that a remaining "www." is removed once more (a site typed
    // with two "www." keeps one), which then must be exactly what normalising the rest gives.
    if (host->starts_with("www.")) {
      EXPECT_EQ(normalize_host(*host), normalize_host(host->substr(4)));
    } else {
      EXPECT_EQ(normalize_host(*host), host);
    }
  }
  // The alphabet must actually reach valid names, or the checks above prove nothing.
  EXPECT_GT(accepted, kTexts / 20);
}

TEST(NormalizeSitesProperties, UniqueHostsOfTheInputInFirstSeenOrder) {
  tallowen::test::SiteGenerator generator(7);
  for (int round = 0; round < kTexts / 10; ++round) {
    const std::vector<std::string> sites = generator.batch(20);
    const std::vector<std::string> hosts = normalize_sites(sites);

    std::set<std::string> expected;
    for (const std::string& site : sites) {
      if (auto host = normalize_host(site)) expected.insert(*host);
    }
    EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()), expected);
    EXPECT_EQ(hosts.size(), expected.size()) << "duplicates kept";

    // Each host appears in the order of the first site that yields it.
    std::size_t previous_position = 0;
    for (const std::string& host : hosts) {
      EXPECT_TRUE(is_valid_host(host));
      EXPECT_FALSE(blocking::is_protected_host(host));
      std::size_t position = 0;
      while (normalize_host(sites[position]) != host) ++position;
      EXPECT_TRUE(position >= previous_position);
      previous_position = position;
    }
  }
}

TEST(StripSchemeProperties, ResultIsALowerCaseTailOfTheTrimmedSite) {
  tallowen::test::SiteGenerator generator(99);
  for (int i = 0; i < kTexts; ++i) {
    const std::string site = generator.next();
    const auto cleaned = strip_scheme(site);
    const std::string lowered = platform::ascii_lower(trim_white_space(site));
    if (!cleaned) continue;
    SCOPED_TRACE("site \"" + site + "\"");
    EXPECT_FALSE(cleaned->empty());
    EXPECT_EQ(platform::ascii_lower(*cleaned), *cleaned);
    EXPECT_TRUE(lowered.ends_with(*cleaned));
  }
}

}  // namespace
}  // namespace tallowen::blocking
