#include "platform/resolved_routing.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/resolv_conf.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

std::vector<std::string> link_show_command(std::string_view name) {
  return {"ip", "-o", "link", "show", std::string(name)};
}

// "ip -o link show" prints the flags between "<" and ">": "<BROADCAST,NOARP,UP,LOWER_UP>".
bool shows_up(std::string_view output) {
  const std::size_t open = output.find('<');
  const std::size_t close = output.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  std::string_view flags = output.substr(open + 1, close - open - 1);
  while (!flags.empty()) {
    const std::size_t comma = std::min(flags.find(','), flags.size());
    if (flags.substr(0, comma) == "UP") return true;
    flags.remove_prefix(std::min(comma + 1, flags.size()));
  }
  return false;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return words;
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

Result<std::size_t> apply_resolved_routing(std::span<const RoutedLink> links, CommandRunner& runner) {
  std::size_t ran = 0;
  for (const RoutedLink& link : links) {
    const Result<ChildResult> shown = runner.run(link_show_command(link.name));
    const bool exists = shown && shown->exit_code == 0;
    for (const std::vector<std::string>& command : link_routing_commands(link, exists)) {
      if (Result<std::string> done = run_checked(runner, command); !done) return std::unexpected(done.error());
      ++ran;
    }
  }
  return ran;
}

std::optional<std::vector<std::string>> parse_link_values(std::string_view output, std::string_view link) {
  const std::string marker = fmt::format("({}):", link);
  while (!output.empty()) {
    const std::size_t end = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    const std::size_t at = line.find(marker);
    if (!line.starts_with("Link ") || at == std::string_view::npos) continue;
    return split_white_space(line.substr(at + marker.size()));
  }
  return std::nullopt;
}

std::string server_address(std::string_view shown) {
  shown = shown.substr(0, shown.find('#'));
  if (shown.starts_with('[')) return std::string(shown.substr(1, shown.find(']') - 1));
  if (std::count(shown.begin(), shown.end(), ':') == 1) shown = shown.substr(0, shown.find(':'));
  return std::string(shown.substr(0, shown.find('%')));
}

Result<std::optional<LinkRouting>> read_resolved_link(std::string_view name, CommandRunner& runner) {
  const Result<ChildResult> shown = runner.run(link_show_command(name));
  if (!shown) return std::unexpected(fmt::format("ip link show {}: {}", name, shown.error()));
  if (shown->exit_code != 0) return std::optional<LinkRouting>();
  LinkRouting routing;
  routing.up = shows_up(shown->stdout_bytes);
  for (const std::string_view setting : {"dns", "domain", "default-route"}) {
    const std::vector<std::string> command = {"resolvectl", std::string(setting), std::string(name)};
    const Result<std::string> output = run_checked(runner, command);
    if (!output) return std::unexpected(output.error());
    const std::optional<std::vector<std::string>> values = parse_link_values(*output, name);
    if (!values) {
      std::string_view shown_output = *output;
      while (shown_output.ends_with('\n') || shown_output.ends_with('\r')) shown_output.remove_suffix(1);
      return std::unexpected(fmt::format("resolvectl {} {}: unexpected output: {}", setting, name, shown_output));
    }
    if (setting == "dns") {
      for (const std::string& value : *values) routing.servers.push_back(server_address(value));
    } else if (setting == "domain") {
      routing.domains = *values;
    } else {
      routing.default_route = values->size() == 1 && values->front() == "yes";
    }
  }
  return std::optional<LinkRouting>(std::move(routing));
}

Result<std::size_t> remove_resolved_routing(CommandRunner& runner) {
  std::size_t removed = 0;
  // Links are the machine's: a temporary system root has none of its own.
  if (sysroot() != "/") return removed;
  for (const std::string_view name : {kSinkLinkName, kExemptionLinkName}) {
    const Result<ChildResult> shown = runner.run(link_show_command(name));
    if (!shown || shown->exit_code != 0) continue;
    if (Result<std::string> ran = run_checked(runner, {"ip", "link", "delete", std::string(name)}); !ran) {
      return std::unexpected(ran.error());
    }
    ++removed;
  }
  return removed;
}

}  // namespace tallowen::platform
