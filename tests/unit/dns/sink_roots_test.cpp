#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blocking/expand.hpp"
#include "dns/sink_probe.hpp"
#include "dns/sink_roots.hpp"

namespace tallowen::dns {
namespace {

// The indexed set must decide exactly as the linear list functions of the blocking rules do.
bool list_covers(const std::vector<std::string>& roots, const std::vector<std::string>& exemptions,
                 std::string_view name) {
  return tallowen::blocking::under_any_root(name, roots) && !tallowen::blocking::matches_domain_list(name, exemptions);
}

TEST(SinkRoots, DecidesAsTheListFunctions) {
  const std::vector<std::string> roots = {"example.com", "live.com", "co", "a.b.c", "microsoft.com"};
  const std::vector<std::string> exemptions = {"login.live.com", ".microsoft.com", "api.login.live.com", ".x.a.b.c"};
  const RootSet set(roots, exemptions);
  const struct {
    const char* name;
    bool covered;
  } table[] = {
      {"example.com", true},        {"www.example.com", true},       {"a.b.www.example.com", true},
      {"badexample.com", false},    {"example.co", true},            {"com", false},
      {"live.com", true},           {"login.live.com", false},       {"x.login.live.com", true},
      {"api.login.live.com", false}, {"microsoft.com", false},       {"www.microsoft.com", false},
      {"a.b.c", true},              {"x.a.b.c", false},              {"y.x.a.b.c", false},
      {"b.c", false},               {"z.a.b.c", true},               {"example.com.evil", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sink_covers(false, set, row.name), row.covered);
    EXPECT_EQ(list_covers(roots, exemptions, row.name), row.covered);
    EXPECT_TRUE(sink_covers(true, set, row.name));
  }
}

TEST(SinkRoots, RandomNamesDecideAsTheListFunctions) {
  std::mt19937 random(53);
  const std::vector<std::string> labels = {"a", "b", "ab", "com", "x-y", "_s", "live"};
  const auto name = [&](int most) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % static_cast<unsigned>(most));
    for (int i = 0; i < count; ++i) {
      if (i != 0) text += '.';
      text += labels[random() % labels.size()];
    }
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> roots;
    std::vector<std::string> exemptions;
    for (int i = 0; i < 4; ++i) roots.push_back(name(3));
    for (int i = 0; i < 3; ++i) exemptions.push_back((random() % 2 ? "." : "") + name(4));
    const RootSet set(roots, exemptions);
    for (int i = 0; i < 50; ++i) {
      const std::string query = name(5);
      ASSERT_EQ(sink_covers(false, set, query), list_covers(roots, exemptions, query)) << query;
    }
  }
}

TEST(SinkRoots, CellReplacesBothListsTogether) {
  LiveRootsCell cell;
  EXPECT_FALSE(cell.covers(false, "example.com"));
  EXPECT_TRUE(cell.covers(true, "example.com"));
  const std::vector<std::string> roots = {"live.com"};
  const std::vector<std::string> exemptions = {"login.live.com"};
  cell.replace(roots, exemptions);
  EXPECT_TRUE(cell.covers(false, "outlook.live.com"));
  EXPECT_FALSE(cell.covers(false, "login.live.com"));
  EXPECT_TRUE(cell.covers(true, "login.live.com"));  // sink-only mode answers every name
  cell.replace({}, {});
  EXPECT_FALSE(cell.covers(false, "outlook.live.com"));
}

TEST(SinkProbe, NamesAndNonces) {
  const struct {
    const char* name;
    std::optional<uint64_t> nonce;
  } table[] = {
      {"ovprobe-00000000000000ff.example.com", 0xff},
      {"ovprobe-FFFFFFFFFFFFFFFF", 0xffffffffffffffffULL},
      {"ovprobe-0123456789AbCdEf.x", 0x0123456789abcdefULL},
      {"ovprobe-0000000000000000.example.com", std::nullopt},  // 0 is no probe
      {"ovprobe-000000000000000g.example.com", std::nullopt},
      {"ovprobe-00000000000000f.example.com", std::nullopt},   // 15 digits
      {"ovprobe-00000000000000fff.example.com", std::nullopt}, // 17 digits
      {"ovprobe_00000000000000ff.example.com", std::nullopt},
      {"www.ovprobe-00000000000000ff.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_is_probe(row.name), row.nonce);
  }
}

}  // namespace
}  // namespace tallowen::dns
