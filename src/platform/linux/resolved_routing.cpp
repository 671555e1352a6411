#include "platform/resolved_routing.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/resolv_conf.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

bool link_exists(std::string_view name) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / std::string(name), ignored);
}

Status run_command(const std::vector<std::string>& argv) {
  ChildRequest request;
  request.argv = argv;
  const Result<ChildResult> ran = run_child(request);
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  if (!ran) return fail(fmt::format("{}: {}", command, ran.error()));
  if (ran->exit_code == 0) return {};
  std::string cause = ran->stderr_bytes;
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  if (cause.empty()) {
    cause = ran->timed_out ? std::string("timed out")
            : ran->exit_code ? fmt::format("exit code {}", *ran->exit_code)
                             : fmt::format("signal {}", ran->term_signal.value_or(0));
  }
  return fail(fmt::format("{}: {}", command, cause));
}

}  // namespace

CommandList link_routing_commands(const RoutedLink& link, bool exists) {
  CommandList commands;
  if (link.domains.empty()) {
    if (exists) commands.push_back({"ip", "link", "delete", link.name});
    return commands;
  }
  if (!exists) commands.push_back({"ip", "link", "add", link.name, "type", "dummy"});
  commands.push_back({"ip", "link", "set", link.name, "up"});
  std::vector<std::string> dns = {"resolvectl", "dns", link.name};
  dns.insert(dns.end(), link.servers.begin(), link.servers.end());
  commands.push_back(std::move(dns));
  std::vector<std::string> domains = {"resolvectl", "domain", link.name};
  // "~" makes each a routing-only domain: names under it go to this link, nothing is appended to short names.
  for (const std::string& domain : link.domains) domains.push_back("~" + domain);
  commands.push_back(std::move(domains));
  commands.push_back({"resolvectl", "default-route", link.name, "false"});
  return commands;
}

std::vector<std::string> resolved_upstream_servers() {
  std::vector<std::string> servers;
  const Result<std::string> text = read_file("/run/systemd/resolve/resolv.conf");
  if (!text) return servers;
  for (const Ipv4Address& address : parse_resolv_conf_nameservers(*text)) {
    servers.push_back(fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]));
  }
  return servers;
}

bool resolved_routing_available() {
  if (sysroot() != "/") return false;
  std::error_code ignored;
  return std::filesystem::exists(kResolvedSocket, ignored) && find_program("resolvectl") && find_program("ip");
}

Status apply_resolved_routing(std::span<const RoutedLink> links) {
  for (const RoutedLink& link : links) {
    for (const std::vector<std::string>& command : link_routing_commands(link, link_exists(link.name))) {
      if (Status ran = run_command(command); !ran) return ran;
    }
  }
  return {};
}

Result<std::size_t> remove_resolved_routing() {
  std::size_t removed = 0;
  // Links are the machine's: a temporary system root has none of its own.
  if (sysroot() != "/") return removed;
  for (const std::string_view name : {kSinkLinkName, kExemptionLinkName}) {
    if (!link_exists(name)) continue;
    if (Status ran = run_command({"ip", "link", "delete", std::string(name)}); !ran) return std::unexpected(ran.error());
    ++removed;
  }
  return removed;
}

}  // namespace tallowen::platform
