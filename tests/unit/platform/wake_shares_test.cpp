// How the kernel's table of names that wake the program-start reader is shared between users when their names do
// not all fit: nobody's list crowds another's out.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process_starts.hpp"

namespace tallowen::platform {
namespace {

// `count` names of one user, "<stem>-0000" and on.
std::vector<WakeName> names_of(std::optional<uint32_t> user, const std::string& stem, int count) {
  std::vector<WakeName> names;
  for (int i = 0; i < count; ++i) names.push_back({fmt::format("{}-{:04}", stem, i), user});
  return names;
}

std::map<std::optional<uint32_t>, std::size_t> per_user(const std::vector<WakeName>& names) {
  std::map<std::optional<uint32_t>, std::size_t> counts;
  for (const WakeName& name : names) ++counts[name.user];
  return counts;
}

TEST(ShareWakeNames, EachUserKeepsAnEqualShareOrLessWhenTheNamesDoNotFit) {
  const std::optional<uint32_t> any;
  struct Case {
    const char* what;
    std::vector<std::pair<std::optional<uint32_t>, int>> users;  // each user's number of names
    std::size_t room;
    std::map<std::optional<uint32_t>, std::size_t> held;
  };
  const std::vector<Case> cases = {
      {"all fit", {{1001u, 3}, {1002u, 2}}, 10, {{1001u, 3}, {1002u, 2}}},
      {"exactly full", {{1001u, 6}, {1002u, 4}}, 10, {{1001u, 6}, {1002u, 4}}},
      {"one oversize list beside small ones",
       {{1001u, 50}, {1002u, 2}, {any, 1}}, 10, {{1001u, 7}, {1002u, 2}, {any, 1}}},
      {"two oversize lists split what is left",
       {{1001u, 50}, {1002u, 40}, {1003u, 2}}, 10, {{1001u, 4}, {1002u, 4}, {1003u, 2}}},
      {"an odd room", {{1001u, 50}, {1002u, 40}}, 9, {{1001u, 5}, {1002u, 4}}},
      {"any user is one of the users", {{any, 50}, {1002u, 50}}, 10, {{any, 5}, {1002u, 5}}},
      {"no room", {{1001u, 2}}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<WakeName> names;
    for (const auto& [user, count] : c.users) {
      const std::vector<WakeName> own = names_of(user, fmt::format("user{}", user.value_or(0)), count);
      names.insert(names.end(), own.begin(), own.end());
    }
    const WakeShares shares = share_wake_names(names, c.room);
    EXPECT_EQ(per_user(shares.held), c.held) << c.what;
    EXPECT_EQ(shares.held.size() + shares.left_out.size(), names.size()) << c.what;
    EXPECT_LE(shares.held.size(), c.room) << c.what;
  }
}

TEST(ShareWakeNames, AUserKeepsItsFirstNamesInOrderAndDuplicatesCountOnce) {
  const std::vector<WakeName> names = {{"c", 1001u}, {"a", 1001u}, {"b", 1001u}, {"a", 1001u}, {"a", 1002u}};
  // Three distinct names of 1001 and one of 1002: all fit in a room of four.
  const WakeShares roomy = share_wake_names(names, 4);
  EXPECT_EQ(roomy.held, (std::vector<WakeName>{{"a", 1001u}, {"a", 1002u}, {"b", 1001u}, {"c", 1001u}}));
  EXPECT_TRUE(roomy.left_out.empty());
  // In a room of three, 1002 keeps its one name and 1001 the first two of its own.
  const WakeShares tight = share_wake_names(names, 3);
  EXPECT_EQ(tight.held, (std::vector<WakeName>{{"a", 1001u}, {"a", 1002u}, {"b", 1001u}}));
  EXPECT_EQ(tight.left_out, (std::vector<WakeName>{{"c", 1001u}}));
}

}  // namespace
}  // namespace tallowen::platform
