// systemd-resolved and ip as the blocker service's commands meet them, for tests: network links with their DNS
// servers, routing domains and default-route flag, answering `ip -o link show|add|set|delete` and
// `resolvectl dns|domain|default-route` through a scripted command runner. A test can make commands fail,
// restart resolved (every link keeps existing but loses its DNS settings) or remove a link from outside, and
// ask whether a name's lookup would be routed to the sink.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fake/command_runner.hpp"

namespace tallowen::test {

class FakeResolved {
 public:
  struct Link {
    bool up = false;
    std::vector<std::string> servers;
    std::vector<std::string> domains;  // as set: "~name" for a routing-only domain
    bool default_route = true;
  };

  FakeResolved() {
    runner.answer = [this](const std::vector<std::string>& argv) { return answer(argv); };
  }
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  std::map<std::string, Link> links;
  // Commands whose words begin with this text fail, as resolved's commands do when it cannot be reached.
  std::optional<std::string> failing;
  tallowen::platform::FakeCommandRunner runner;

  // resolved starting again: links stay, their DNS settings are gone.
  void restart() {
    for (auto& [name, link] : links) link = Link{link.up, {}, {}, true};
  }

  // Whether resolved sends a lookup of the name to the sink: an up link asking 127.0.53.1 with a routing domain
  // the name lies under.
  bool routes_to_sink(std::string_view name) const {
    for (const auto& [link_name, link] : links) {
      if (!link.up || std::find(link.servers.begin(), link.servers.end(), "127.0.53.1") == link.servers.end()) continue;
      for (const std::string& domain : link.domains) {
        const std::string_view root = std::string_view(domain).substr(domain.starts_with('~') ? 1 : 0);
        if (name == root || (name.size() > root.size() && name.ends_with(root) &&
                             name[name.size() - root.size() - 1] == '.')) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  static tallowen::platform::ChildResult done(std::string out = {}) {
    tallowen::platform::ChildResult result;
    result.exit_code = 0;
    result.stdout_bytes = std::move(out);
    return result;
  }
  static tallowen::platform::ChildResult failed(std::string error) {
    tallowen::platform::ChildResult result;
    result.exit_code = 1;
    result.stderr_bytes = std::move(error) + "\n";
    return result;
  }
  static std::string shown(const std::string& name, const std::vector<std::string>& values) {
    return fmt::format("Link 7 ({}):{}{}\n", name, values.empty() ? "" : " ", fmt::join(values, " "));
  }

  tallowen::Result<tallowen::platform::ChildResult> answer(const std::vector<std::string>& argv) {
    const std::string command = fmt::format("{}", fmt::join(argv, " "));
    if (failing && command.starts_with(*failing)) {
      return failed("Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found.");
    }
    if (argv.size() < 3) return failed("usage");
    const std::string& tool = argv[0];
    if (tool == "ip") {
      const std::string& verb = argv[argv[1] == "-o" ? 3 : 2];
      const std::string& name = argv[argv[1] == "-o" ? 4 : 3];
      const auto link = links.find(name);
      if (verb == "add") {
        links[name] = Link{};
        return done();
      }
      if (link == links.end()) return failed(fmt::format("Device \"{}\" does not exist.", name));
      if (verb == "show") {
        return done(fmt::format("7: {}: <BROADCAST,NOARP{}> mtu 1500 qdisc noop state DOWN\n", name,
                                link->second.up ? ",UP,LOWER_UP" : ""));
      }
      if (verb == "set") link->second.up = argv[4] == "up";
      if (verb == "delete") links.erase(link);
      return done();
    }
    if (tool != "resolvectl") return failed("unknown program");
    const std::string& setting = argv[1];
    const std::string& name = argv[2];
    const auto link = links.find(name);
    if (link == links.end()) return failed(fmt::format("Failed to resolve interface \"{}\": No such device", name));
    const std::vector<std::string> values(argv.begin() + 3, argv.end());
    Link& found = link->second;
    if (setting == "dns") {
      if (values.empty()) return done(shown(name, found.servers));
      found.servers = values;
    } else if (setting == "domain") {
      if (values.empty()) return done(shown(name, found.domains));
      found.domains = values;
    } else if (setting == "default-route") {
      if (values.empty()) return done(shown(name, {found.default_route ? "yes" : "no"}));
      found.default_route = values.front() == "true";
    }
    return done();
  }
};

}  // namespace tallowen::test
