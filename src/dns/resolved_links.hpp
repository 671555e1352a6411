// The DNS policy rules handed to systemd-resolved as per-domain routing, where it runs: the wildcard roots are
// routed to the sink through the service's sink link, the exemptions to their servers through a second link.
// The wildcard step routes after each write and compares resolved's state with the rules at each read-back.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/resolved_routing.hpp"
#include "platform/result.hpp"

namespace tallowen::dns {

// systemd-resolved as the wildcard layer drives it. The service uses system_resolved_routing(); tests script
// the commands and say whether resolved runs.
struct ResolvedRouting {
  std::function<bool()> available;                             // resolved runs here and can carry the routing
  std::function<std::vector<std::string>()> upstream_servers;  // the servers resolved itself asks
  tallowen::platform::CommandRunner* runner = nullptr;
};

// The machine: resolved where its socket and tools are (on the real system root only), the machine's commands.
ResolvedRouting system_resolved_routing();

// Both links for the identities (each possibly without domains, meaning: remove it). An exemption server that is
// resolved's own stub address stands for resolved's upstream servers, since routing to the stub would loop back
// into resolved; exemptions left with no server at all are not routed (the sink refuses their names).
std::vector<tallowen::platform::RoutedLink> routed_links(std::span<const std::string> identities,
                                                         std::span<const std::string> upstream_servers);

// Routes the identities through resolved: how many routing commands ran. Errors "{command}: {cause}".
tallowen::Result<std::size_t> sync_resolved_routing(const ResolvedRouting& resolved,
                                                   std::span<const std::string> identities);

// How resolved's state differs from the routing of the identities ("tallowen0 is gone", "tallowen0 routes
// [~a.com] instead of [~a.com, ~b.org]", or the error of a command that could not read it); nothing when
// every link that should route names does so.
std::optional<std::string> resolved_routing_difference(const ResolvedRouting& resolved,
                                                       std::span<const std::string> identities);

}  // namespace tallowen::dns
