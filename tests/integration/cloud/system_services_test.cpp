// The Linux implementations behind the account client: machine facts read under a test system root, the
// secret store without a Secret Service, and proof that the raw machine id never leaves the machine.
#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/devices.hpp"
#include "cloud/request.hpp"
#include "platform/machine_facts.hpp"
#include "platform/secret_store.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::platform::NetworkAdapter;

// Runs the Linux machine facts, the device registration and the secret store against prepared
// surroundings instead of the real ones. TALLOWEN_SYSROOT points the facts at a temporary folder,
// whose files the tests write, change and remove between reads. Two tests go further and send
// requests to an account service started in the same process, then look at what it received or
// kept. The raw id below is the value that must not appear in those requests; what may leave is
// the id derived from it by app_specific_machine_guid.
constexpr const char* kRawMachineId = "4f1c2b9a8e7d6c5b4a39281706f5e4d3";

// A system root with a machine id, an os-release file and four network interfaces.
void make_sysroot(const std::filesystem::path& root) {
  using tallowen::test::write_file;
  // Ends in a newline, which must be stripped before the id is derived, or it would not match the
  // one the tests derive from the bare constant.
  write_file(root / "etc/machine-id", std::string(kRawMachineId) + "\n");
  // The name holds escaped quotes inside a quoted value, so reading it takes unescaping as well as
  // removing the outer quotes.
  write_file(root / "etc/os-release",
             "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 \\\"bookworm\\\"\"\nID=debian\n");
  struct Interface {
    const char* name;
    const char* address;
    const char* type;
    const char* marker;  // a sub-folder that tells its kind
  };
  // The first three share type 1, so the sub-folder alone tells them apart: "device" makes eth0
  // Ethernet, "wireless" makes wlan0 wireless, and br0 with neither counts as virtual. The
  // loopback interface is recognised with its own type, 772.
  for (const Interface& i : {Interface{"eth0", "00:11:22:33:44:55", "1", "device"},
                             Interface{"wlan0", "3c:22:fb:01:02:03", "1", "wireless"},
                             Interface{"br0", "00:16:3e:aa:bb:cc", "1", nullptr},
                             Interface{"lo", "00:00:00:00:00:00", "772", nullptr}}) {
    const auto dir = root / "sys/class/net" / i.name;
    write_file(dir / "address", std::string(i.address) + "\n");
    write_file(dir / "type", std::string(i.type) + "\n");
    // A null marker creates no sub-folder, which is itself the sign of a virtual interface.
    if (i.marker != nullptr) std::filesystem::create_directories(dir / i.marker);
  }
}

TEST(LinuxMachineFacts, ReadUnderTheSystemRoot) {
  tallowen::test::TempDir root;
  make_sysroot(root.path());
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  // One object serves the whole test and reads the files on each call: the changes made to the
  // root further down show up without asking for it again.
  const auto& facts = tallowen::platform::system_machine_facts();

  // The expected value is derived by the same function from the bare id, so this checks that the
  // file is read and trimmed correctly, not how the derivation works.
  EXPECT_EQ(facts.machine_guid(), tallowen::platform::app_specific_machine_guid(kRawMachineId));
  EXPECT_NE(facts.machine_guid()->find('-'), std::string::npos);
  EXPECT_EQ(facts.os_product_name(), "Debian GNU/Linux 12 \"bookworm\"");
  EXPECT_EQ(facts.os_display_version(), std::nullopt);
  EXPECT_TRUE(facts.computer_name());

  auto adapters = facts.network_adapters();
  ASSERT_TRUE(adapters);
  // Folders are listed in no fixed order, so the adapters are sorted by address before the
  // comparison. That puts the all-zero loopback address first.
  std::sort(adapters->begin(), adapters->end(),
            [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.physical_address < b.physical_address; });
  EXPECT_EQ(*adapters, (std::vector<NetworkAdapter>{
                           {{0, 0, 0, 0, 0, 0}, tallowen::platform::kInterfaceLoopback},
                           {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, tallowen::platform::kInterfaceEthernet},
                           {{0x00, 0x16, 0x3e, 0xaa, 0xbb, 0xcc}, tallowen::platform::kInterfaceVirtual},
                           {{0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03}, tallowen::platform::kInterfaceWireless}}));

  // With both files gone the id has no other source, while the system name falls back to
  // usr/lib/os-release. That copy uses single quotes, which must be removed too.
  std::filesystem::remove(root.path() / "etc/machine-id");
  std::filesystem::remove(root.path() / "etc/os-release");
  tallowen::test::write_file(root.path() / "usr/lib/os-release", "PRETTY_NAME='Fallback OS'\n");
  EXPECT_FALSE(facts.machine_guid());
  EXPECT_EQ(facts.os_product_name(), "Fallback OS");
  // Text that is not a machine id gives no value, rather than an id derived from whatever the file
  // holds.
  tallowen::test::write_file(root.path() / "etc/machine-id", "not-a-machine-id\n");
  EXPECT_FALSE(facts.machine_guid());
}

TEST(LinuxMachineFacts, RawMachineIdIsNeverSent) {
  tallowen::test::TempDir root;
  make_sysroot(root.path());
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  tallowen::test::CloudTestEnv env;
  tallowen::cloud::use_machine_facts(nullptr);  // this machine's facts, read under the test root
  tallowen::account_service::AccountService service;
  ASSERT_TRUE(service.start());
  // Five seconds is the longest wait, so a service that does not answer fails the test instead of
  // hanging it.
  auto http = tallowen::platform::make_http_client({std::chrono::milliseconds(5'000), std::nullopt});
  ASSERT_TRUE(http);
  tallowen::cloud::use_account_service(service.base_url(), std::shared_ptr(std::move(*http)));

  const std::string device_id = tallowen::cloud::mint_device_id();
  // The device id is "win-" followed by the derived id, on Linux as well.
  EXPECT_EQ(device_id, "win-" + *tallowen::platform::app_specific_machine_guid(kRawMachineId));
  const auto signed_up = tallowen::cloud::cloud_auth_post("/auth/register", "hu@example.test", "correct horse",
                                                         device_id);
  ASSERT_TRUE(signed_up) << signed_up.error().message;
  nlohmann::json registration = {{"deviceId", device_id}, {"name", tallowen::cloud::device_name()}};
  // The field is left out when the version is unknown, rather than sent as null.
  if (auto os = tallowen::cloud::windows_os_version()) registration["osVersion"] = *os;
  ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", signed_up->token, registration));
  ASSERT_TRUE(tallowen::cloud::cloud_get_with_device("/devices", signed_up->token, device_id));

  // Every form the raw id could take: as written, upper case, as a GUID.
  std::string upper = kRawMachineId;
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string raw(kRawMachineId);
  // Groups of 8, 4, 4, 4 and 12 digits: 4f1c2b9a-8e7d-6c5b-4a39-281706f5e4d3.
  const std::string dashed = raw.substr(0, 8) + "-" + raw.substr(8, 4) + "-" + raw.substr(12, 4) + "-" +
                             raw.substr(16, 4) + "-" + raw.substr(20);
  const auto requests = service.requests();
  // One request each for signing up, registering the device and listing the devices. The exact
  // count shows that the search below covers the complete traffic of this test.
  ASSERT_EQ(requests.size(), 3u);
  // Without this flag the fingerprint checks could be skipped for each request and the test would
  // still pass.
  bool fingerprint_seen = false;
  for (const auto& request : requests) {
    for (const std::string& form : {raw, upper, dashed}) {
      EXPECT_EQ(request.raw.find(form), std::string::npos) << request.raw;
    }
    const auto at = request.raw.find("X-Tallowen-Fingerprint: ");
    // A request need not carry the header; the search for the raw id above has already covered it.
    if (at == std::string::npos) continue;
    fingerprint_seen = true;
    const auto begin = at + std::strlen("X-Tallowen-Fingerprint: ");
    // The value runs from the end of the header's name to the line break that closes it.
    const std::string encoded = request.raw.substr(begin, request.raw.find("\r\n", begin) - begin);
    // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded
    // text is large enough. It is cut to the decoded length afterwards, since spare zero bytes
    // would break the JSON parser.
    std::string decoded(encoded.size(), '\0');
    size_t length = 0;
    // No characters are ignored and no end pointer is passed, so libsodium reports an error if
    // anything is left undecoded at the end.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.c_str(),
                                encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
              0);
    decoded.resize(length);
    const auto fingerprint = nlohmann::json::parse(decoded);
    EXPECT_EQ(fingerprint["mg"], *tallowen::platform::app_specific_machine_guid(kRawMachineId));
    // Holds the addresses of eth0 and wlan0 without colons; the bridge and the loopback interface
    // are left out. JSON arrays compare in order, so the two must also come in this sequence.
    EXPECT_EQ(fingerprint["mac"], (nlohmann::json{"001122334455", "3c22fb010203"}));
    // Base64 would hide the raw id from the plain text search above, so the decoded text is
    // searched again.
    for (const std::string& form : {raw, upper, dashed}) EXPECT_EQ(decoded.find(form), std::string::npos);
  }
  EXPECT_TRUE(fingerprint_seen);
}

// This machine's own host name, as the system gives it.
std::string host_name() {
  // Filled with zeros and passed one byte short, because gethostname need not end a name that it
  // had to cut. The last byte therefore still closes the string.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) throw std::runtime_error("gethostname failed");
  return buffer;
}

TEST(LinuxMachineFacts, TheComputersNameIsItsPrettyHostNameElseItsHostName) {
  tallowen::test::TempDir root;
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  const auto& facts = tallowen::platform::system_machine_facts();
  // The pretty name may stand in double quotes, single quotes or none, and on any line of the
  // file. A blank or empty value counts as missing, like an absent key or an absent file, and the
  // host name takes its place.
  const struct {
    std::optional<std::string> machine_info;
    std::string name;
  } table[] = {
      {"PRETTY_HOSTNAME=\"Ada's laptop\"\nCHASSIS=laptop\n", "Ada's laptop"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME='Study PC'\n", "Study PC"},
      {"PRETTY_HOSTNAME=studio\n", "studio"},
      {"PRETTY_HOSTNAME=\"  \"\n", host_name()},
      {"PRETTY_HOSTNAME=\n", host_name()},
      {"CHASSIS=vm\n", host_name()},
      {std::nullopt, host_name()},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.machine_info.value_or("no machine-info"));
    // Removed before each row so that the last one really runs without the file. Removing a file
    // that does not exist is not an error here.
    std::filesystem::remove(root.path() / "etc/machine-info");
    if (row.machine_info) tallowen::test::write_file(root.path() / "etc/machine-info", *row.machine_info);
    EXPECT_EQ(facts.computer_name(), row.name);
  }
}

TEST(LinuxMachineFacts, TheComputersModelComesFromTheFirmware) {
  tallowen::test::TempDir root;
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  const auto& facts = tallowen::platform::system_machine_facts();
  // The model is vendor and product joined by a space, unless the product already starts with the
  // vendor's name: "HP" with "HP EliteBook 840 G8 Notebook PC" does not become "HP HP EliteBook".
  // The Framework row shows that this comparison ignores case. If one part is missing the other
  // stands alone, and blank parts count as missing.
  const struct {
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> model;
  } table[] = {
      {"LENOVO\n", "20XW0055GE\n", "LENOVO 20XW0055GE"},
      {"HP\n", "HP EliteBook 840 G8 Notebook PC\n", "HP EliteBook 840 G8 Notebook PC"},
      {"Framework\n", "framework laptop 13\n", "framework laptop 13"},
      {"QEMU\n", std::nullopt, "QEMU"},
      {std::nullopt, "Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
      {" \n", "\n", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  const auto dmi = root.path() / "sys/class/dmi/id";
  for (const auto& row : table) {
    SCOPED_TRACE(row.model.value_or("no model"));
    // Clears both files, so a row without a vendor or product does not see the one written for the
    // row before.
    std::filesystem::remove_all(dmi);
    if (row.vendor) tallowen::test::write_file(dmi / "sys_vendor", *row.vendor);
    if (row.product) tallowen::test::write_file(dmi / "product_name", *row.product);
    EXPECT_EQ(facts.computer_model(), row.model);
  }
}

// The registration this computer sends, from its own facts under the system root, as the local account service
// keeps and lists it.
TEST(LinuxMachineFacts, TheRegistrationNamesThisLinuxComputer) {
  tallowen::test::TempDir root;
  make_sysroot(root.path());
  tallowen::test::write_file(root.path() / "etc/machine-info", "PRETTY_HOSTNAME=\"Ada's laptop\"\n");
  tallowen::test::write_file(root.path() / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  tallowen::test::write_file(root.path() / "sys/class/dmi/id/product_name", "20XW0055GE\n");
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  tallowen::test::CloudTestEnv env;
  tallowen::cloud::use_machine_facts(nullptr);  // this machine's facts, read under the test root

  const std::string device_id = tallowen::cloud::mint_device_id();
  // Built before the service starts, since it needs the files alone. The same body is posted
  // below, so the listing can be compared with what was sent.
  const nlohmann::json body = tallowen::cloud::device_registration_body(device_id);
  // The platform says Linux although the device id starts with "win-", so the id's prefix must not
  // be read as the platform.
  EXPECT_EQ(body.at("platform"), "linux");
  EXPECT_EQ(body.at("name"), "Ada's laptop");
  EXPECT_EQ(body.at("model"), "LENOVO 20XW0055GE");
  EXPECT_EQ(body.at("osVersion"), "Debian GNU/Linux 12 \"bookworm\"");
  EXPECT_EQ(body.at("deviceId"), device_id);
  EXPECT_TRUE(device_id.starts_with("win-")) << "the id keeps its form";

  tallowen::account_service::AccountService service;
  ASSERT_TRUE(service.start());
  auto http = tallowen::platform::make_http_client({std::chrono::milliseconds(5'000), std::nullopt});
  ASSERT_TRUE(http);
  tallowen::cloud::use_account_service(service.base_url(), std::shared_ptr(std::move(*http)));
  const auto signed_up = tallowen::cloud::cloud_auth_post("/auth/register", "ada@example.test", "correct horse",
                                                         device_id);
  ASSERT_TRUE(signed_up) << signed_up.error().message;
  ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", signed_up->token, body));
  const auto listed = tallowen::cloud::cloud_get("/devices", signed_up->token);
  ASSERT_TRUE(listed) << listed.error().message;
  // Signing up already named the device id, yet there is one entry: sign-up and registration do
  // not leave two.
  ASSERT_EQ(listed->at("devices").size(), 1u);
  const nlohmann::json& device = listed->at("devices")[0];
  EXPECT_EQ(device.at("platform"), "linux");
  EXPECT_EQ(device.at("name"), "Ada's laptop");
  EXPECT_EQ(device.at("model"), "LENOVO 20XW0055GE");

  // Without a pretty name the host name names it; without a firmware model, the name stands for the model.
  std::filesystem::remove(root.path() / "etc/machine-info");
  std::filesystem::remove_all(root.path() / "sys/class/dmi");
  // The facts are read again for each body, so the removed files take effect at once, even for the
  // same device id.
  const nlohmann::json plain = tallowen::cloud::device_registration_body(device_id);
  EXPECT_EQ(plain.at("name"), host_name());
  EXPECT_EQ(plain.at("model"), host_name());
}

TEST(LinuxSecretStore, WithoutASecretServiceSecretsStayInMemoryWithOneWarning) {
  tallowen::test::TempDir dir;
  tallowen::test::ScopedEnvironment environment;
  // Points the session bus at a socket path inside the empty temporary folder, so connecting fails
  // even on a machine where a Secret Service is running.
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  environment.set("DISPLAY", "");
  std::vector<std::string> warnings;
  // The callback keeps a reference to the list of warnings. The list is declared first and so
  // outlives the store.
  const auto store = tallowen::platform::make_system_secret_store(
      [&warnings](std::string_view warning) { warnings.emplace_back(warning); });

  // The star opens the outer result; the nullopt inside says that the entry does not exist. A
  // missing secret is thus a successful read, not an error.
  EXPECT_EQ(*store->read_secret("app.test", "cloud-jwt"), std::nullopt);
  ASSERT_TRUE(store->write_secret("app.test", "cloud-jwt", "tok-1"));
  ASSERT_TRUE(store->write_secret("app.test", "cloud-jwt", "tok-2"));
  // The second write replaces the first value under the same pair of names, and the next line
  // shows that another name under the same service stays separate.
  EXPECT_EQ(*store->read_secret("app.test", "cloud-jwt"), "tok-2");
  EXPECT_EQ(*store->read_secret("app.test", "other"), std::nullopt);
  ASSERT_TRUE(store->delete_secret("app.test", "cloud-jwt"));
  ASSERT_TRUE(store->delete_secret("app.test", "cloud-jwt")) << "a missing entry is not an error";
  EXPECT_EQ(*store->read_secret("app.test", "cloud-jwt"), std::nullopt);

  // Eight calls have gone through the store by now, but the fallback to memory is reported once,
  // not per call.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("no Secret Service answered (")) << warnings[0];
  // Both stored values start with "tok-", so this shows that the warning does not repeat a secret.
  EXPECT_EQ(warnings[0].find("tok-"), std::string::npos);
}

}  // namespace
