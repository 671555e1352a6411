#include "dns/resolved_links.hpp"

#include <algorithm>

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

}  // namespace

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

tallowen::Status sync_resolved_routing(std::span<const std::string> identities) {
  if (!platform::resolved_routing_available()) return {};
  const std::vector<platform::RoutedLink> links = routed_links(identities, platform::resolved_upstream_servers());
  return platform::apply_resolved_routing(links);
}

}  // namespace tallowen::dns
