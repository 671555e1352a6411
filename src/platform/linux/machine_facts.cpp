// Machine facts on Linux: sysfs for the adapters, statfs for the volume serial, os-release for the system's
// name, machine-info (else gethostname) for the computer's name, the firmware's DMI table for its model.
#include <sodium.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"
#include "platform/machine_facts.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

// This application's id for deriving its machine GUID; fixed for ever, so the GUID stays stable.
constexpr std::array<uint8_t, 16> kApplicationId = {0x67, 0x70, 0x20, 0x16, 0xd4, 0xb5, 0x4c, 0x05,
                                                    0x8a, 0xa7, 0xf1, 0x42, 0xc2, 0x36, 0xac, 0x70};

constexpr uint16_t kArpEther = 1;
constexpr uint16_t kArpLoopback = 772;

std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" (any length) → bytes.
std::optional<std::vector<uint8_t>> parse_hardware_address(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return std::nullopt;
      ++i;
    }
  }
  return bytes;
}

// One value of an os-release or machine-info file, its shell quoting undone.
std::string unquote_shell_value(std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

// The value of `NAME=` in shell-style assignments (os-release, machine-info), unquoted; none when the name is
// missing or its value is empty.
std::optional<std::string> assigned_value(const std::string& text, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = unquote_shell_value(trim_line(line.substr(prefix.size())));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One value of the firmware's DMI table, its surrounding white space removed; none when unreadable or blank.
std::optional<std::string> dmi_value(std::string_view name) {
  const auto text = read_file(system_path("/sys/class/dmi/id") / name);
  if (!text) return std::nullopt;
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = text->find_last_not_of(" \t\r\n");
  return text->substr(first, last - first + 1);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

class LinuxMachineFacts final : public MachineFacts {
 public:
  std::optional<std::string> machine_guid() const override {
    const auto text = read_file(system_path("/etc/machine-id"));
    if (!text) return std::nullopt;
    return app_specific_machine_guid(trim_line(*text));
  }

  std::optional<uint32_t> system_volume_serial() const override {
    struct statfs info {};
    if (statfs(sysroot().c_str(), &info) != 0) return std::nullopt;
    int words[2];
    static_assert(sizeof(words) == sizeof(info.f_fsid));
    std::memcpy(words, &info.f_fsid, sizeof(words));
    return static_cast<uint32_t>(words[0]) ^ static_cast<uint32_t>(words[1]);
  }

  std::optional<std::vector<NetworkAdapter>> network_adapters() const override {
    std::error_code ec;
    std::filesystem::directory_iterator it(system_path("/sys/class/net"), ec);
    if (ec) return std::nullopt;
    std::vector<NetworkAdapter> adapters;
    for (const auto& entry : it) {
      const auto address_text = read_file(entry.path() / "address");
      const auto type_text = read_file(entry.path() / "type");
      if (!address_text || !type_text) continue;
      const auto address = parse_hardware_address(trim_line(*address_text));
      if (!address) continue;
      unsigned long arp_type = 0;
      try {
        arp_type = std::stoul(trim_line(*type_text));
      } catch (const std::exception&) {
        continue;
      }
      NetworkAdapter adapter{*address, kInterfaceOther};
      if (arp_type == kArpEther) {
        if (std::filesystem::exists(entry.path() / "wireless", ec) ||
            std::filesystem::exists(entry.path() / "phy80211", ec)) {
          adapter.interface_type = kInterfaceWireless;
        } else if (std::filesystem::exists(entry.path() / "device", ec)) {
          adapter.interface_type = kInterfaceEthernet;
        } else {
          adapter.interface_type = kInterfaceVirtual;  // bridges, veth pairs, tunnels: no device behind them
        }
      } else if (arp_type == kArpLoopback) {
        adapter.interface_type = kInterfaceLoopback;
      }
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }

  std::optional<std::string> computer_name() const override {
    // hostnamectl's pretty name, as the desktop shows it; the host name when none is set.
    if (const auto info = read_file(system_path("/etc/machine-info"))) {
      if (auto pretty = assigned_value(*info, "PRETTY_HOSTNAME"); pretty && !blank(*pretty)) return pretty;
    }
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
  }

  std::optional<std::string> computer_model() const override {
    const auto maker = dmi_value("sys_vendor");
    const auto model = dmi_value("product_name");
    if (!model) return maker;
    if (!maker || starts_with_ignoring_case(*model, *maker)) return model;
    return fmt::format("{} {}", *maker, *model);
  }

  std::optional<std::string> os_product_name() const override {
    auto text = read_file(system_path("/etc/os-release"));
    if (!text) text = read_file(system_path("/usr/lib/os-release"));
    if (!text) return std::nullopt;
    return assigned_value(*text, "PRETTY_NAME");
  }

  std::optional<std::string> os_display_version() const override { return std::nullopt; }
};

}  // namespace

std::optional<std::string> app_specific_machine_guid(std::string_view machine_id) {
  if (machine_id.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(machine_id[2 * i]);
    const int low = hex_value(machine_id[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
  if (sodium_init() < 0) return std::nullopt;
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> digest{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, kApplicationId.data(), kApplicationId.size());
  crypto_auth_hmacsha256_final(&state, digest.data());
  sodium_memzero(key.data(), key.size());
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x40);  // version 4
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

const MachineFacts& system_machine_facts() {
  static const LinuxMachineFacts facts;
  return facts;
}

}  // namespace tallowen::platform
