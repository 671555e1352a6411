#include <gtest/gtest.h>

#include "blocking/domain.hpp"
#include "support/test_env.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace tallowen::blocking {
namespace {

// The window's site rule and the blocker read the same table: every site the window accepts must come out of
// the blocker's normalisation as the very domain the window stored, or the blocklist would list a site that is
// never blocked.
TEST(SiteRuleAgreement, EverySiteTheWindowAcceptsIsBlockedUnderTheSameName) {
  std::ifstream file(test::fixture_path("sites/site_rule_cases.json"));
  ASSERT_TRUE(file) << "site rule cases missing";
  const auto cases = nlohmann::json::parse(file);
  const auto& accepted = cases.at("accepted");
  ASSERT_GE(accepted.size(), 10u);
  for (const auto& row : accepted) {
    const auto typed = row.at(0).get<std::string>();
    const auto stored = row.at(1).get<std::string>();
    EXPECT_EQ(normalize_host(typed), stored) << "typed: \"" << typed << '"';
    EXPECT_EQ(normalize_host(stored), stored) << "stored: \"" << stored << '"';
  }
}

}  // namespace
}  // namespace tallowen::blocking
