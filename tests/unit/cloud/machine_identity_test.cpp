// The machine fingerprint, its header value, the device id forms and the test for an id minted elsewhere,
// all from hand-set machine facts.
#include <gtest/gtest.h>

#include "cloud/request.hpp"
#include "support/cloud_test_env.hpp"

namespace {

using tallowen::cloud::MachineFingerprint;
using tallowen::platform::kInterfaceEthernet;
using tallowen::platform::kInterfaceLoopback;
using tallowen::platform::kInterfaceOther;
using tallowen::platform::kInterfaceVirtual;
using tallowen::platform::kInterfaceWireless;
using tallowen::platform::NetworkAdapter;
using tallowen::test::CloudTestEnv;

constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

NetworkAdapter adapter(std::vector<uint8_t> address, uint32_t type = kInterfaceEthernet) {
  return NetworkAdapter{std::move(address), type};
}

TEST(Fingerprint, AdapterFilter) {
  struct Case {
    const char* what;
    NetworkAdapter adapter;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"ethernet", adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), true},
      {"wireless", adapter({0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03}, kInterfaceWireless), true},
      {"locally administered", adapter({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}), false},
      {"group", adapter({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}), false},
      {"all zero", adapter({0, 0, 0, 0, 0, 0}), false},
      {"20-byte address", adapter(std::vector<uint8_t>(20, 0x10)), false},
      {"5-byte address", adapter({0x00, 0x11, 0x22, 0x33, 0x44}), false},
      {"loopback type", adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, kInterfaceLoopback), false},
      {"virtual type", adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x77}, kInterfaceVirtual), false},
      {"other type", adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x88}, kInterfaceOther), false},
      {"QEMU/KVM", adapter({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}), false},
      {"VMware 00:1C:14", adapter({0x00, 0x1c, 0x14, 0x12, 0x34, 0x56}), false},
      {"VirtualBox", adapter({0x08, 0x00, 0x27, 0x12, 0x34, 0x56}), false},
      {"VirtualBox host-only", adapter({0x0a, 0x00, 0x27, 0x12, 0x34, 0x56}), false},
      {"VMware 00:0C:29", adapter({0x00, 0x0c, 0x29, 0x12, 0x34, 0x56}), false},
      {"Xen", adapter({0x00, 0x16, 0x3e, 0x12, 0x34, 0x56}), false},
      {"VMware 00:50:56", adapter({0x00, 0x50, 0x56, 0xc0, 0x00, 0x08}), false},
      {"Hyper-V", adapter({0x00, 0x15, 0x5d, 0x12, 0x34, 0x56}), false},
      {"VMware 00:05:69", adapter({0x00, 0x05, 0x69, 0x12, 0x34, 0x56}), false},
      {"near a VM prefix", adapter({0x00, 0x50, 0x57, 0x12, 0x34, 0x56}), true},
  };
  for (const Case& c : cases) {
    CloudTestEnv env;
    env.machine->adapters = std::vector<NetworkAdapter>{c.adapter};
    EXPECT_EQ(tallowen::cloud::collect_machine_fingerprint().mac.size(), c.counts ? 1u : 0u) << c.what;
  }
}

TEST(Fingerprint, MacsAreSortedDistinctAndAtMostFour) {
  CloudTestEnv env;
  env.machine->adapters = std::vector<NetworkAdapter>{
      adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), adapter({0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, kInterfaceWireless),
      adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), adapter({0xAC, 0xDE, 0x48, 0x00, 0x11, 0x22}),
      adapter({0x00, 0x01, 0x02, 0x03, 0x04, 0x05}), adapter({0x10, 0x01, 0x02, 0x03, 0x04, 0x05})};
  const MachineFingerprint fingerprint = tallowen::cloud::collect_machine_fingerprint();
  EXPECT_EQ(fingerprint.mac,
            (std::vector<std::string>{"000102030405", "000a0b0c0d0e", "001122334455", "100102030405"}));
  EXPECT_FALSE(fingerprint.mg);
  EXPECT_FALSE(fingerprint.hw);
}

TEST(Fingerprint, MachineGuidIsTrimmedLowerCasedAndBounded) {
  struct Case {
    std::string guid;
    std::optional<std::string> mg;
  };
  const std::vector<Case> cases = {
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E\t\n", kGuid},
      {"\u00a0\u3000ABCDEFGH\u2028", "abcdefgh"},  // Unicode white space, 8 bytes left
      {"ABCDEFG", std::nullopt},                     // 7 bytes
      {std::string(64, 'A'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"   ", std::nullopt},
      {"\xC3\x89TIENNE-PC-01", "\xC3\xA9tienne-pc-01"},  // full Unicode lower case
      {"\xFF\xFEinvalid-utf8", std::nullopt},
  };
  for (const Case& c : cases) {
    CloudTestEnv env;
    env.machine->guid = c.guid;
    const MachineFingerprint fingerprint = tallowen::cloud::collect_machine_fingerprint();
    EXPECT_EQ(fingerprint.mg, c.mg) << c.guid;
    EXPECT_EQ(fingerprint.hw, c.mg.has_value()) << c.guid;
  }
}

TEST(Fingerprint, VolumeSerial) {
  struct Case {
    std::optional<uint32_t> serial;
    std::optional<std::string> vs;
  };
  for (const Case& c : std::vector<Case>{{0x1A2B3C4D, "1a2b3c4d"}, {0x42, "00000042"}, {0, std::nullopt},
                                         {std::nullopt, std::nullopt}, {0xFFFFFFFF, "ffffffff"}}) {
    CloudTestEnv env;
    env.machine->volume_serial = c.serial;
    EXPECT_EQ(tallowen::cloud::collect_machine_fingerprint().vs, c.vs);
  }
}

TEST(Fingerprint, HeaderGoldenValues) {
  MachineFingerprint full;
  full.mg = kGuid;
  full.vs = "1a2b3c4d";
  full.mac = {"000a0b0c0d0e", "001122334455"};
  full.hw = true;
  // {"mg":"0f8fad5b-...","vs":"1a2b3c4d","mac":["000a0b0c0d0e","001122334455"],"hw":true}
  EXPECT_EQ(tallowen::cloud::encode_fingerprint_header(full),
            "eyJtZyI6IjBmOGZhZDViLWQ5Y2ItNDY5Zi1hMTY1LTcwODY3NzI4OTUwZSIsInZzIjoiMWEyYjNjNGQiLCJtYWMiOlsiMDAwYTBiMGMwZDBl"
            "IiwiMDAxMTIyMzM0NDU1Il0sImh3Ijp0cnVlfQ");

  MachineFingerprint serial_and_mac;
  serial_and_mac.vs = "1a2b3c4d";
  serial_and_mac.mac = {"001122334455"};
  // {"vs":"1a2b3c4d","mac":["001122334455"],"hw":false}
  EXPECT_EQ(tallowen::cloud::encode_fingerprint_header(serial_and_mac),
            "eyJ2cyI6IjFhMmIzYzRkIiwibWFjIjpbIjAwMTEyMjMzNDQ1NSJdLCJodyI6ZmFsc2V9");

  EXPECT_EQ(tallowen::cloud::encode_fingerprint_header(MachineFingerprint{}), std::nullopt);
}

TEST(DeviceId, FourFormsInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> guid;
    std::optional<uint32_t> serial;
    std::vector<NetworkAdapter> adapters;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"machine GUID as held", "0F8FAD5B-D9CB-469F-A165-70867728950E", 0x1A2B3C4D,
       {adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})}, "win-0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"short GUID still used raw", " abc ", std::nullopt, {}, "win- abc "},
      {"serial and first MAC", std::nullopt, 0x1A2B3C4D,
       {adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), adapter({0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E})},
       "win-1a2b3c4d-000a0b0c0d0e"},
      {"serial without MAC", std::nullopt, 0x1A2B3C4D, {}, "win-1a2b3c4d-nomac"},
      {"MACs alone", std::nullopt, std::nullopt,
       {adapter({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), adapter({0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E})},
       "win-mac-000a0b0c0d0e"},
      {"nothing", std::nullopt, 0, {adapter({0x02, 0, 0, 0, 0, 1})}, "win-unidentified"},
  };
  for (const Case& c : cases) {
    CloudTestEnv env;
    env.machine->guid = c.guid;
    env.machine->volume_serial = c.serial;
    env.machine->adapters = c.adapters;
    EXPECT_EQ(tallowen::cloud::mint_device_id(), c.id) << c.what;
  }
}

TEST(DeviceId, BelongsElsewhereOnlyForAForeignGuidForm) {
  struct Case {
    std::string id;
    bool elsewhere;
  };
  const std::vector<Case> cases = {
      {"win-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"win-0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // same GUID, other letter case
      {"win-11111111-2222-3333-4444-555555555555", true},
      {"win-aBcDeF01-2345-6789-abcd-ef0123456789", true},
      {"WIN-11111111-2222-3333-4444-555555555555", false},  // not the "win-" form
      {"win-11111111-2222-3333-4444-55555555555", false},   // 11 digits in the last part
      {"win-11111111-2222-3333-4444-555555555555-6", false},
      {"win-1111111g-2222-3333-4444-555555555555", false},
      {"win-11111111-2222-3333-4444", false},
      {"win-1a2b3c4d-001122334455", false},
      {"win-mac-001122334455", false},
      {"win-unidentified", false},
      {"win-", false},
  };
  CloudTestEnv env;
  env.machine->guid = " 0F8FAD5B-D9CB-469F-A165-70867728950E ";
  for (const Case& c : cases) EXPECT_EQ(tallowen::cloud::device_id_belongs_elsewhere(c.id), c.elsewhere) << c.id;

  env.machine->guid = std::nullopt;
  EXPECT_FALSE(tallowen::cloud::device_id_belongs_elsewhere("win-11111111-2222-3333-4444-555555555555"))
      << "without a machine GUID of its own the machine cannot tell";
}

TEST(DeviceDescription, NameAndOsVersion) {
  struct NameCase {
    std::optional<std::string> name;
    std::string expected;
  };
  for (const NameCase& c : std::vector<NameCase>{{"desk-01", "desk-01"},
                                                 {"  desk 01 ", "  desk 01 "},
                                                 {"   \t", "Linux PC"},
                                                 {"", "Linux PC"},
                                                 {"\xFF\xFE", "Linux PC"},
                                                 {std::nullopt, "Linux PC"}}) {
    CloudTestEnv env;
    env.machine->name = c.name;
    EXPECT_EQ(tallowen::cloud::device_name(), c.expected);
  }

  // The model is the firmware's when it reads as text, else the computer's name.
  for (const NameCase& c : std::vector<NameCase>{{"LENOVO 20XW0055GE", "LENOVO 20XW0055GE"},
                                                 {" \t", "desk-01"},
                                                 {"\xFF\xFE", "desk-01"},
                                                 {std::nullopt, "desk-01"}}) {
    CloudTestEnv env;
    env.machine->name = "desk-01";
    env.machine->model = c.name;
    EXPECT_EQ(tallowen::cloud::device_model(), c.expected);
  }

  struct OsCase {
    std::optional<std::string> product;
    std::optional<std::string> display;
    std::optional<std::string> expected;
  };
  for (const OsCase& c : std::vector<OsCase>{{"Debian GNU/Linux 12 (bookworm)", std::nullopt,
                                              "Debian GNU/Linux 12 (bookworm)"},
                                             {"Windows 11 Pro", "23H2", "Windows 11 Pro 23H2"},
                                             {"Windows 11 Pro", "", "Windows 11 Pro"},
                                             {std::nullopt, "23H2", std::nullopt}}) {
    CloudTestEnv env;
    env.machine->product_name = c.product;
    env.machine->display_version = c.display;
    EXPECT_EQ(tallowen::cloud::windows_os_version(), c.expected);
  }
}

TEST(MachineGuid, DerivedFromTheMachineIdAndNeverTheRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  const auto guid = tallowen::platform::app_specific_machine_guid(raw);
  ASSERT_TRUE(guid);
  // Pinned: a change of the derivation would give every installation a new device id.
  EXPECT_EQ(*guid, "ec275033-e645-4dd7-826f-2a7da2c369cd");
  EXPECT_EQ(tallowen::platform::app_specific_machine_guid("0123456789ABCDEF0123456789ABCDEF"), guid);
  EXPECT_NE(tallowen::platform::app_specific_machine_guid("0123456789abcdef0123456789abcdee"), guid);
  for (const char* bad : {"", "0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(tallowen::platform::app_specific_machine_guid(bad)) << bad;
  }
}

}  // namespace
