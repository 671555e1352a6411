#include "dns/plan.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "blocking/expand.hpp"
#include "dns/rules.hpp"

namespace tallowen::dns {

std::vector<std::string> dns_server_texts(std::span<const tallowen::platform::Ipv4Address> addresses) {
  std::vector<std::string> texts;
  for (const tallowen::platform::Ipv4Address& address : addresses) {
    std::string text = fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
    if (text == "0.0.0.0" || text == SINK_SERVER) continue;
    if (std::ranges::find(texts, text) != texts.end()) continue;
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> system_dns_servers() {
  const auto addresses = tallowen::platform::system_dns_server_addresses();
  if (!addresses) return {};
  return dns_server_texts(*addresses);
}

std::vector<std::string> plan_nrpt_rules(std::span<const std::string> sites, const DnsServerSource& servers) {
  const std::vector<std::string> roots = blocking::wildcard_roots(sites);
  const std::vector<std::string> protected_hosts = blocking::protected_hosts_under(roots);
  const std::string servers_text = protected_hosts.empty() ? std::string() : fmt::format("{}", fmt::join(servers(), ";"));

  std::set<std::string> identities;
  for (const std::string& root : roots) {
    const std::vector<std::string> only_root{root};
    const bool has_protected = std::ranges::any_of(protected_hosts, [&](std::string_view entry) {
      while (entry.starts_with('.')) entry.remove_prefix(1);
      return blocking::under_any_root(entry, only_root);
    });
    if (has_protected && servers_text.empty()) continue;  // held back: its exemptions would have no server
    identities.insert(rule_identity(wildcard_rule(root)));
  }
  if (!servers_text.empty()) {
    for (const std::string& entry : protected_hosts) identities.insert(rule_identity(exemption_rule(entry, servers_text)));
  }
  return {identities.begin(), identities.end()};
}

}  // namespace tallowen::dns
