// Applying, reading back and removing the service's rules in an emulated registry, with a fault injected at
// every registry call of an apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dns/plan.hpp"
#include "dns/policy_table.hpp"
#include "dns/rules.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace dns = tallowen::dns;
namespace platform = tallowen::platform;
using Strings = std::vector<std::string>;

std::string rule_key(std::string_view key_name) { return std::string(dns::POLICY_KEY) + "\\" + std::string(key_name); }

// Writes a rule key by hand, as another program or a user would.
void write_key(platform::Registry& registry, std::string_view key_name, std::optional<std::string> display_name,
               std::optional<platform::RegistryValue> name, std::string servers) {
  const std::string key = rule_key(key_name);
  ASSERT_TRUE(registry.create_key(key));
  if (display_name) {
    ASSERT_TRUE(registry.set_value(key, "DisplayName", platform::sz_value(*display_name)));
  }
  if (name) {
    ASSERT_TRUE(registry.set_value(key, "Name", *name));
  }
  ASSERT_TRUE(registry.set_value(key, "GenericDNSServers", platform::sz_value(servers)));
}

// Every value of every key under the policy key, for comparisons of whole states.
std::vector<std::pair<std::string, std::vector<platform::NamedRegistryValue>>> snapshot(platform::Registry& registry) {
  std::vector<std::pair<std::string, std::vector<platform::NamedRegistryValue>>> keys;  // key name, its values
  const auto names = registry.subkeys(dns::POLICY_KEY);
  if (!names) return keys;
  for (const std::string& name : *names) {
    std::vector<platform::NamedRegistryValue> values;
    for (const char* value : {"DisplayName", "Comment", "Version", "ConfigOptions", "GenericDNSServers", "Name", "Extra"}) {
      if (auto read = registry.query_value(rule_key(name), value)) values.push_back({value, *read});
    }
    keys.emplace_back(name, std::move(values));
  }
  return keys;
}

Strings intact(const platform::Registry& registry) {
  auto identities = dns::nrpt_rules_intact(registry);
  EXPECT_TRUE(identities) << identities.error();
  return identities ? *identities : Strings{};
}

Strings sorted(Strings list) {
  std::ranges::sort(list);
  return list;
}

class NrptPolicyTable : public ::testing::Test {
 protected:
  tallowen::test::TempDir dir;
  platform::FileRegistry registry{dir.path() / "registry"};
};

TEST_F(NrptPolicyTable, NoPolicyKeyAtAll) {
  EXPECT_EQ(dns::read_nrpt_rules(registry).value().size(), 0u);
  EXPECT_EQ(intact(registry), Strings{});
  EXPECT_EQ(dns::remove_own_nrpt_rules(registry).value(), 0u);
  EXPECT_EQ(dns::apply_nrpt_rules(registry, Strings{}).value(), (dns::ApplyCounts{0, 0}));
  EXPECT_FALSE(registry.open_key(dns::POLICY_KEY));

  const Strings wanted{".youtube.com|sink"};
  EXPECT_EQ(dns::apply_nrpt_rules(registry, wanted).value(), (dns::ApplyCounts{1, 0}));
  EXPECT_EQ(intact(registry), wanted);
  EXPECT_EQ(dns::apply_nrpt_rules(registry, wanted).value(), (dns::ApplyCounts{0, 0}));
}

TEST_F(NrptPolicyTable, RuleKeyLayout) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{"login.live.com|via:10.0.0.1;10.0.0.2"}));
  const std::string key = rule_key(dns::rule_key_name("login.live.com|via:10.0.0.1;10.0.0.2"));
  EXPECT_EQ(registry.query_value(key, "displayname").value(), platform::sz_value("Tallowen"));
  EXPECT_EQ(registry.query_value(key, "Comment").value(), platform::sz_value("Tallowen exemption for login.live.com"));
  EXPECT_EQ(registry.query_value(key, "Version").value(), platform::dword_value(2));
  EXPECT_EQ(registry.query_value(key, "ConfigOptions").value(), platform::dword_value(8));
  EXPECT_EQ(registry.query_value(key, "GenericDNSServers").value(), platform::sz_value("10.0.0.1;10.0.0.2"));
  EXPECT_EQ(registry.query_value(key, "Name").value(), platform::multi_sz_value({"login.live.com"}));
}

TEST_F(NrptPolicyTable, StaleAndDamagedOwnRules) {
  const Strings wanted{".a.test|sink", ".b.test|sink"};
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, wanted));

  // A hand-written own rule under a key name that is not derived from its identity.
  write_key(registry, "{HAND-WRITTEN}", "Tallowen", platform::multi_sz_value({".c.test"}), "127.0.53.1");
  // An own rule with two names, and the rule of .b.test with its Name turned into text.
  write_key(registry, "{TWO-NAMES}", "Tallowen", platform::multi_sz_value({".a.test", ".b.test"}), "127.0.53.1");
  ASSERT_TRUE(registry.set_value(rule_key(dns::rule_key_name(".b.test|sink")), "Name", platform::sz_value(".b.test")));

  const Strings seen = intact(registry);
  EXPECT_EQ(seen, sorted({".a.test|sink", ".c.test|sink", "?{TWO-NAMES}", "?" + dns::rule_key_name(".b.test|sink")}));

  const Strings now_wanted{".a.test|sink", ".b.test|sink", ".c.test|sink"};
  // .b.test is written again under its key (which then holds the wanted rule and stays); .c.test is written
  // under its derived key and the hand-written copy deleted; the two-name rule is deleted.
  EXPECT_EQ(dns::apply_nrpt_rules(registry, now_wanted).value(), (dns::ApplyCounts{2, 2}));
  EXPECT_EQ(intact(registry), now_wanted);
  EXPECT_EQ(dns::apply_nrpt_rules(registry, now_wanted).value(), (dns::ApplyCounts{0, 0}));
}

TEST_F(NrptPolicyTable, KeyNamesMatchWithoutRegardToCase) {
  const std::string identity = ".a.test|sink";
  std::string lower = dns::rule_key_name(identity);
  std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  write_key(registry, lower, "Tallowen", platform::multi_sz_value({".a.test"}), "127.0.53.1");
  EXPECT_EQ(dns::apply_nrpt_rules(registry, Strings{identity}).value(), (dns::ApplyCounts{0, 0}));
}

TEST_F(NrptPolicyTable, ForeignRulesAreNeverTouched) {
  write_key(registry, "{FOREIGN-1}", "Corporate VPN", platform::multi_sz_value({".a.test"}), "10.1.1.1");
  write_key(registry, "{FOREIGN-2}", std::nullopt, platform::multi_sz_value({".corp.example"}), "10.1.1.2");
  write_key(registry, "{FOREIGN-3}", "tallowen", platform::multi_sz_value({".x.test"}), "10.1.1.3");  // case differs
  const auto before = snapshot(registry);

  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".a.test|sink", ".b.test|sink"}));
  EXPECT_EQ(intact(registry), (Strings{".a.test|sink", ".b.test|sink"}));
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".b.test|sink"}));
  EXPECT_EQ(dns::remove_own_nrpt_rules(registry).value(), 1u);

  EXPECT_EQ(snapshot(registry), before);
}

TEST_F(NrptPolicyTable, AForeignKeyUnderAWantedKeyNameIsWrittenOver) {
  const std::string identity = ".a.test|sink";
  write_key(registry, dns::rule_key_name(identity), "Other", platform::multi_sz_value({".zzz"}), "10.9.9.9");
  ASSERT_TRUE(registry.set_value(rule_key(dns::rule_key_name(identity)), "Extra", platform::dword_value(7)));
  EXPECT_EQ(dns::apply_nrpt_rules(registry, Strings{identity}).value(), (dns::ApplyCounts{1, 0}));
  EXPECT_EQ(intact(registry), Strings{identity});
  EXPECT_EQ(registry.query_value(rule_key(dns::rule_key_name(identity)), "Extra").value(), platform::dword_value(7));
}

TEST_F(NrptPolicyTable, RemoveDeletesEveryOwnRuleAndReportsFailures) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".a.test|sink", ".b.test|sink", "x.a.test|via:1.1.1.1"}));
  write_key(registry, "{FOREIGN}", "Other", platform::multi_sz_value({".a.test"}), "10.1.1.1");

  const std::string refused = dns::rule_key_name(".b.test|sink");
  platform::FileRegistry faulty(registry.root(), [&](const platform::RegistryCall& call) -> std::optional<int> {
    if (call.op == platform::RegistryOp::delete_tree && call.key.ends_with(refused)) return EACCES;
    return std::nullopt;
  });
  const auto removed = dns::remove_own_nrpt_rules(faulty);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "1 NRPT rule(s) could not be deleted");
  EXPECT_EQ(intact(registry), Strings{".b.test|sink"});
  EXPECT_EQ(dns::remove_own_nrpt_rules(registry).value(), 1u);
  EXPECT_EQ(registry.subkeys(dns::POLICY_KEY).value(), Strings{"{FOREIGN}"});
}

TEST_F(NrptPolicyTable, SecondGroupFailsFirstStays) {
  const Strings wanted{".a.test|sink", ".b.test|sink", "x.a.test|via:1.1.1.1"};
  const std::string failing = dns::rule_key_name(".b.test|sink");
  platform::FileRegistry faulty(registry.root(), [&](const platform::RegistryCall& call) -> std::optional<int> {
    if (call.op == platform::RegistryOp::set && call.key.ends_with(failing) && call.value_name == "Name") return EIO;
    return std::nullopt;
  });
  const tallowen::test::LogCapture logs;
  const auto applied = dns::apply_nrpt_rules(faulty, wanted);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "an NRPT rule group could not be written: Input/output error (os error 5) (2 added, 0 removed)");
  EXPECT_EQ(logs.messages(platform::LogLevel::warn, "tallowen::dns"),
            Strings{"nrpt: writing [\".b.test|sink\"] failed (Input/output error (os error 5)); the group was rolled back "
                    "and is retried next tick"});
  EXPECT_EQ(intact(registry), (Strings{".a.test|sink", "x.a.test|via:1.1.1.1"}));
  EXPECT_FALSE(registry.open_key(rule_key(failing)));  // rolled back, not left half-written
  EXPECT_EQ(dns::apply_nrpt_rules(registry, wanted).value(), (dns::ApplyCounts{1, 0}));
}

TEST_F(NrptPolicyTable, StaleDeletionFailureTakesPrecedence) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".old.test|sink"}));
  const std::string stale = dns::rule_key_name(".old.test|sink");
  const std::string failing = dns::rule_key_name(".new.test|sink");
  platform::FileRegistry faulty(registry.root(), [&](const platform::RegistryCall& call) -> std::optional<int> {
    if (call.op == platform::RegistryOp::delete_tree && call.key.ends_with(stale)) return EACCES;
    if (call.op == platform::RegistryOp::set && call.key.ends_with(failing) && call.value_name == "Comment") return EIO;
    return std::nullopt;
  });
  const tallowen::test::LogCapture logs;
  const auto applied = dns::apply_nrpt_rules(faulty, Strings{".new.test|sink"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(logs.messages(platform::LogLevel::warn, "tallowen::dns").back(),
            "nrpt: failed to delete rule " + stale + ": Permission denied (os error 13)");
  EXPECT_EQ(applied.error(), "1 stale NRPT rule(s) could not be deleted (0 added, 0 removed)");
  EXPECT_EQ(intact(registry), Strings{".old.test|sink"});
}

TEST_F(NrptPolicyTable, AppliedWildcardRoots) {
  EXPECT_EQ(dns::applied_wildcard_roots(Strings{"a.x.test|via:1.1.1.1", ".x.test|sink", "b.x.test|via:1.1.1.1", "junk"}),
            Strings{"x.test"});
}

using Snapshot = std::vector<std::pair<std::string, std::vector<platform::NamedRegistryValue>>>;

std::vector<platform::NamedRegistryValue> foreign_values(const Snapshot& keys) {
  const auto found = std::ranges::find_if(keys, [](const auto& key) { return key.first == "{FOREIGN}"; });
  return found == keys.end() ? std::vector<platform::NamedRegistryValue>{} : found->second;
}

// The registry as a test starts it: a foreign rule, an own rule that is no longer wanted, an own rule that stays.
void seed(platform::Registry& registry) {
  write_key(registry, "{FOREIGN}", "Corporate VPN", platform::multi_sz_value({".live.com"}), "10.1.1.1");
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".gone.test|sink", ".youtube.com|sink"}));
}

// With one registry call failing, for every call an apply makes: the apply succeeds with every wanted rule in
// place, or reports the failure with each write group whole or absent; foreign rules never change; and the next
// apply without a fault repairs everything.
TEST(NrptApplyFaults, AFaultAtEveryStep) {
  const Strings wanted = dns::plan_nrpt_rules(Strings{"live.com", "youtube.com"},
                                               [] { return Strings{"10.0.0.1", "10.0.0.2"}; });
  ASSERT_EQ(wanted.size(), 6u);

  // The test makes thousands of synced writes: its registries live in memory where the machine offers it.
  tallowen::test::ScopedEnvironment env;
  if (std::filesystem::is_directory("/dev/shm")) env.set("TMPDIR", "/dev/shm");

  // The starting registry, copied for every run.
  tallowen::test::TempDir seeded;
  platform::FileRegistry plain_seed(seeded.path());
  seed(plain_seed);
  const auto before = snapshot(plain_seed);
  ASSERT_FALSE(foreign_values(before).empty());
  const Strings before_intact = intact(plain_seed);

  std::size_t calls = 0;
  {
    tallowen::test::TempDir dir;
    std::filesystem::copy(seeded.path(), dir.path(), std::filesystem::copy_options::recursive);
    platform::FileRegistry counting(dir.path(), [&](const platform::RegistryCall&) -> std::optional<int> {
      ++calls;
      return std::nullopt;
    });
    ASSERT_EQ(dns::apply_nrpt_rules(counting, wanted).value(), (dns::ApplyCounts{5, 1}));
  }
  ASSERT_GT(calls, 40u);

  for (std::size_t failing = 1; failing <= calls; ++failing) {
    SCOPED_TRACE("failing call " + std::to_string(failing));
    tallowen::test::TempDir dir;
    std::filesystem::copy(seeded.path(), dir.path(), std::filesystem::copy_options::recursive);
    platform::FileRegistry plain(dir.path());

    std::size_t call = 0;
    std::optional<platform::RegistryOp> failed_op;
    platform::FileRegistry faulty(dir.path(), [&](const platform::RegistryCall& c) -> std::optional<int> {
      if (++call != failing) return std::nullopt;
      failed_op = c.op;
      return EIO;
    });
    const auto applied = dns::apply_nrpt_rules(faulty, wanted);
    const Strings after = intact(plain);
    const std::set<std::string> present(after.begin(), after.end());

    EXPECT_EQ(foreign_values(snapshot(plain)), foreign_values(before));
    // No own rule is left half-written.
    EXPECT_TRUE(std::ranges::none_of(after, [](const std::string& id) { return id.starts_with("?"); }));

    if (applied) {
      // Success means every wanted rule is in place. Only a skipped, unreadable key can hide a stale rule from
      // this call; the next read-back finds it.
      EXPECT_TRUE(std::ranges::includes(after, wanted));
      if (failed_op != platform::RegistryOp::enumerate_values) {
        EXPECT_EQ(after, wanted);
      }
    } else {
      for (const Strings& group : dns::group_rules_by_root(wanted)) {
        const auto in = std::ranges::count_if(group, [&](const std::string& id) { return present.contains(id); });
        EXPECT_TRUE(in == 0 || in == static_cast<long>(group.size())) << applied.error();
      }
      if (failing == 1) {
        EXPECT_EQ(after, before_intact);  // the first read failed: nothing changed
      }
    }

    // The next apply repairs what is left.
    ASSERT_TRUE(dns::apply_nrpt_rules(plain, wanted)) << (applied ? "" : applied.error());
    EXPECT_EQ(intact(plain), wanted);
    EXPECT_EQ(foreign_values(snapshot(plain)), foreign_values(before));
  }
}

}  // namespace
