// Facts about this machine that name the installation to the account service: the machine GUID, the system
// volume's serial, the network adapters, the computer's name and model and the operating system's name. Every
// fact is simply absent when it cannot be read. On Linux the machine GUID is an application-specific value derived
// from /etc/machine-id by HMAC; the raw machine id never leaves this layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace tallowen::platform {

// The platform this computer gives wherever it describes itself: device records, heartbeats, uploaded sessions.
inline constexpr std::string_view kDevicePlatform = "linux";

// Interface types as IANA's ifType numbers them.
inline constexpr uint32_t kInterfaceOther = 1;
inline constexpr uint32_t kInterfaceEthernet = 6;
inline constexpr uint32_t kInterfaceLoopback = 24;
inline constexpr uint32_t kInterfaceVirtual = 53;
inline constexpr uint32_t kInterfaceWireless = 71;

struct NetworkAdapter {
  std::vector<uint8_t> physical_address;
  uint32_t interface_type = kInterfaceOther;
  bool operator==(const NetworkAdapter&) const = default;
};

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  // The machine GUID as the system holds it (8-4-4-4-12 hexadecimal on Linux).
  virtual std::optional<std::string> machine_guid() const = 0;
  // The serial number of the system volume, 0 included.
  virtual std::optional<uint32_t> system_volume_serial() const = 0;
  // Every network adapter; none when they cannot be listed.
  virtual std::optional<std::vector<NetworkAdapter>> network_adapters() const = 0;
  // The computer's name as the system shows it to people, exactly as given (it may be empty or blank).
  virtual std::optional<std::string> computer_name() const = 0;
  // The computer's maker and model as its firmware names them, "{maker} {model}".
  virtual std::optional<std::string> computer_model() const = 0;
  // The operating system's product name and, where the system has one apart, its display version.
  virtual std::optional<std::string> os_product_name() const = 0;
  virtual std::optional<std::string> os_display_version() const = 0;
};

// Facts a test sets by hand.
struct FakeMachineFacts final : MachineFacts {
  std::optional<std::string> guid;
  std::optional<uint32_t> volume_serial;
  std::optional<std::vector<NetworkAdapter>> adapters = std::vector<NetworkAdapter>{};
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> product_name;
  std::optional<std::string> display_version;

  std::optional<std::string> machine_guid() const override { return guid; }
  std::optional<uint32_t> system_volume_serial() const override { return volume_serial; }
  std::optional<std::vector<NetworkAdapter>> network_adapters() const override { return adapters; }
  std::optional<std::string> computer_name() const override { return name; }
  std::optional<std::string> computer_model() const override { return model; }
  std::optional<std::string> os_product_name() const override { return product_name; }
  std::optional<std::string> os_display_version() const override { return display_version; }
};

// This machine's facts, read under the system root: <sysroot>/etc/machine-id, <sysroot>/etc/os-release (else
// <sysroot>/usr/lib/os-release), <sysroot>/sys/class/net, the file system at <sysroot>, the computer's name
// (PRETTY_HOSTNAME of <sysroot>/etc/machine-info when it holds more than white space, else the host name) and its
// model (sys_vendor and product_name of <sysroot>/sys/class/dmi/id: the maker left out when the model already
// starts with it, the maker alone when there is no model).
const MachineFacts& system_machine_facts();

// The application-specific machine GUID for a machine id of 32 hexadecimal digits: HMAC-SHA256 keyed with the
// machine id over this application's fixed 128-bit id, shortened to 128 bits and written as a version 4 GUID
// in lower case. None for a malformed machine id.
std::optional<std::string> app_specific_machine_guid(std::string_view machine_id);

}  // namespace tallowen::platform
