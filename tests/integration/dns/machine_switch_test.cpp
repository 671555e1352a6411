// The Group Policy marker and the machine switch in an emulated registry.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "dns/machine_switch.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"
#include "support/test_env.hpp"

namespace {

namespace dns = tallowen::dns;
namespace platform = tallowen::platform;

class NrptMachineSwitch : public ::testing::Test {
 protected:
  void set_switch(const platform::RegistryValue& value) {
    ASSERT_TRUE(registry.create_key(dns::SERVICE_KEY));
    ASSERT_TRUE(registry.set_value(dns::SERVICE_KEY, dns::SWITCH_VALUE, value));
  }
  void set_reason(std::string_view reason) {
    ASSERT_TRUE(registry.create_key(dns::SERVICE_KEY));
    ASSERT_TRUE(registry.set_value(dns::SERVICE_KEY, dns::SWITCH_REASON_VALUE, platform::sz_value(reason)));
  }

  tallowen::test::TempDir dir;
  platform::FileRegistry registry{dir.path()};
};

TEST_F(NrptMachineSwitch, NoKeyMeansOnWithoutReason) {
  EXPECT_TRUE(dns::wildcard_switch_on(registry));
  EXPECT_EQ(dns::read_switch_reason(registry), std::nullopt);
  EXPECT_TRUE(dns::group_policy_nrpt_absent(registry));
  EXPECT_EQ(dns::clear_misread_switch(registry).value(), false);
}

TEST_F(NrptMachineSwitch, ValueForms) {
  struct Case {
    const char* what;
    platform::RegistryValue value;
    bool on;
  };
  const Case cases[] = {
      {"dword 0", platform::dword_value(0), false},
      {"dword 1", platform::dword_value(1), true},
      {"text \"0\"", platform::sz_value("0"), true},
      {"qword 0", {platform::kRegQword, std::string(8, '\0')}, true},
      {"dword of 3 bytes", {platform::kRegDword, std::string(3, '\0')}, true},
      {"big-endian 0", {platform::kRegDwordBigEndian, std::string(4, '\0')}, false},
      {"big-endian 1", {platform::kRegDwordBigEndian, std::string("\0\0\0\x01", 4)}, true},
      {"dword 0x01000000", {platform::kRegDword, std::string("\0\0\0\x01", 4)}, true},
  };
  for (const Case& c : cases) {
    set_switch(c.value);
    EXPECT_EQ(dns::wildcard_switch_on(registry), c.on) << c.what;
  }
}

TEST_F(NrptMachineSwitch, ReasonForms) {
  set_reason("");
  EXPECT_EQ(dns::read_switch_reason(registry), std::nullopt);
  set_reason("proven fail-open [0.3.53]");
  EXPECT_EQ(dns::read_switch_reason(registry), "proven fail-open [0.3.53]");
  ASSERT_TRUE(registry.set_value(dns::SERVICE_KEY, dns::SWITCH_REASON_VALUE, platform::multi_sz_value({"as list"})));
  EXPECT_EQ(dns::read_switch_reason(registry), "as list");
  ASSERT_TRUE(registry.set_value(dns::SERVICE_KEY, dns::SWITCH_REASON_VALUE, platform::dword_value(0)));
  EXPECT_EQ(dns::read_switch_reason(registry), std::nullopt);
}

TEST_F(NrptMachineSwitch, SwitchingOffWritesTheSwitchThenTheReason) {
  ASSERT_TRUE(dns::set_wildcard_switch_off(registry, "proven over-block [0.3.53]"));
  EXPECT_FALSE(dns::wildcard_switch_on(registry));
  EXPECT_EQ(dns::read_switch_reason(registry), "proven over-block [0.3.53]");
  EXPECT_EQ(registry.query_value(dns::SERVICE_KEY, dns::SWITCH_VALUE).value(), platform::dword_value(0));

  for (const char* failing : {"WildcardLayer", "WildcardLayerDisabledReason"}) {
    tallowen::test::TempDir other;
    platform::FileRegistry faulty(other.path(), [&](const platform::RegistryCall& call) -> std::optional<int> {
      if (call.op == platform::RegistryOp::set && call.value_name == failing) return EACCES;
      return std::nullopt;
    });
    const auto result = dns::set_wildcard_switch_off(faulty, "reason");
    ASSERT_FALSE(result) << failing;
    EXPECT_EQ(result.error().text, "Permission denied (os error 13)");
    // Refused before the switch: the layer stays on. Refused at the reason: off without a reason.
    EXPECT_EQ(dns::wildcard_switch_on(faulty), std::string(failing) == "WildcardLayer");
    EXPECT_EQ(dns::read_switch_reason(faulty), std::nullopt);
  }
}

TEST_F(NrptMachineSwitch, ClearingAMisreadSwitch) {
  struct Case {
    const char* reason;
    bool cleared;
  };
  const Case cases[] = {
      {"proven fail-open: lookup failed (os error 11004)", true},
      {"proven fail-open: lookup failed (os error 11004) [0.3.51]", false},
      {"proven fail-open: lookup failed (os error 11001)", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dns::set_wildcard_switch_off(registry, c.reason));
    EXPECT_EQ(dns::clear_misread_switch(registry).value(), c.cleared) << c.reason;
    EXPECT_EQ(dns::wildcard_switch_on(registry), c.cleared) << c.reason;
    EXPECT_EQ(dns::read_switch_reason(registry).has_value(), !c.cleared) << c.reason;
  }
}

TEST_F(NrptMachineSwitch, SwitchWithoutReasonStaysOff) {
  set_switch(platform::dword_value(0));
  EXPECT_EQ(dns::clear_misread_switch(registry).value(), false);
  EXPECT_FALSE(dns::wildcard_switch_on(registry));
}

TEST_F(NrptMachineSwitch, MisreadReasonWithoutSwitchValue) {
  set_reason("lookup failed (os error 11004)");
  const auto cleared = dns::clear_misread_switch(registry);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(dns::read_switch_reason(registry), "lookup failed (os error 11004)");
}

TEST_F(NrptMachineSwitch, AnEmptyGroupPolicyKeyCountsAsPresent) {
  ASSERT_TRUE(registry.create_key(dns::GROUP_POLICY_KEY));
  EXPECT_FALSE(dns::group_policy_nrpt_absent(registry));
  ASSERT_TRUE(registry.delete_tree(dns::GROUP_POLICY_KEY));
  EXPECT_TRUE(dns::group_policy_nrpt_absent(registry));
}

}  // namespace
