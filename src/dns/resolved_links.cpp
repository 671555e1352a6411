#include "dns/resolved_links.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dns/rules.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;

namespace {

bool is_stub_address(std::string_view server) { return server == "127.0.0.53" || server == "127.0.0.54"; }

void add_once(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

std::string_view without_leading_dots(std::string_view name) {
  while (name.starts_with('.')) name.remove_prefix(1);
  return name;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// How one link differs from what it should route, or nothing.
std::optional<std::string> link_difference(const platform::RoutedLink& wanted, platform::CommandRunner& runner) {
  const tallowen::Result<std::optional<platform::LinkRouting>> read = platform::read_resolved_link(wanted.name, runner);
  if (!read) return read.error();
  if (!*read) return fmt::format("{} is gone", wanted.name);
  const platform::LinkRouting& found = **read;
  if (!found.up) return fmt::format("{} is down", wanted.name);
  std::vector<std::string> domains;
  for (const std::string& domain : wanted.domains) domains.push_back("~" + domain);
  domains = sorted(std::move(domains));
  if (sorted(found.domains) != domains) {
    return fmt::format("{} routes [{}] instead of [{}]", wanted.name, fmt::join(sorted(found.domains), ", "),
                       fmt::join(domains, ", "));
  }
  if (sorted(found.servers) != sorted(wanted.servers)) {
    return fmt::format("{} asks [{}] instead of [{}]", wanted.name, fmt::join(sorted(found.servers), ", "),
                       fmt::join(sorted(wanted.servers), ", "));
  }
  if (found.default_route) return fmt::format("{} became a default route", wanted.name);
  return std::nullopt;
}

}  // namespace

ResolvedRouting system_resolved_routing() {
  return ResolvedRouting{platform::resolved_routing_available, platform::resolved_upstream_servers,
                         &platform::system_command_runner()};
}

std::vector<platform::RoutedLink> routed_links(std::span<const std::string> identities,
                                               std::span<const std::string> upstream_servers) {
  platform::RoutedLink sink{std::string(platform::kSinkLinkName), {std::string(SINK_SERVER)}, {}};
  platform::RoutedLink exemptions{std::string(platform::kExemptionLinkName), {}, {}};
  for (const std::string& identity : identities) {
    const std::optional<NrptRule> rule = parse_rule_identity(identity);
    if (!rule) continue;
    if (is_wildcard(*rule)) {
      add_once(sink.domains, without_leading_dots(rule->name));
      continue;
    }
    std::string_view servers = rule->servers;
    while (!servers.empty()) {
      const std::size_t end = std::min(servers.find(';'), servers.size());
      const std::string_view server = servers.substr(0, end);
      if (is_stub_address(server)) {
        for (const std::string& upstream : upstream_servers) add_once(exemptions.servers, upstream);
      } else if (!server.empty()) {
        add_once(exemptions.servers, server);
      }
      servers.remove_prefix(std::min(end + 1, servers.size()));
    }
    add_once(exemptions.domains, without_leading_dots(rule->name));
  }
  if (exemptions.servers.empty()) exemptions.domains.clear();
  return {sink, exemptions};
}

tallowen::Result<std::size_t> sync_resolved_routing(const ResolvedRouting& resolved,
                                                   std::span<const std::string> identities) {
  const std::vector<platform::RoutedLink> links = routed_links(identities, resolved.upstream_servers());
  return platform::apply_resolved_routing(links, *resolved.runner);
}

std::optional<std::string> resolved_routing_difference(const ResolvedRouting& resolved,
                                                       std::span<const std::string> identities) {
  for (const platform::RoutedLink& link : routed_links(identities, resolved.upstream_servers())) {
    if (link.domains.empty()) continue;
    if (std::optional<std::string> difference = link_difference(link, *resolved.runner)) return difference;
  }
  return std::nullopt;
}

}  // namespace tallowen::dns
