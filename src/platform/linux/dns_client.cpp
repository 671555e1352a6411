#include "platform/dns_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/clock.hpp"
#include "platform/dns_message.hpp"
#include "platform/hosts_file.hpp"
#include "platform/os_error.hpp"
#include "platform/registry_values.hpp"
#include "platform/resolv_conf.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

// Datagrams read per server before giving up on one that floods the socket with foreign replies.
constexpr int kMaxDatagramsPerServer = 64;
constexpr std::size_t kMaxDatagramBytes = 65'535;

std::atomic<int> paramchange_refusal{0};

std::string bare_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return ascii_lower(name);
}

bool is_ipv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  return ::inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

// The servers of a GenericDNSServers text: separated by ";", blanks around them dropped, IPv4 only.
std::vector<std::string> split_servers(std::string_view text) {
  std::vector<std::string> servers;
  while (true) {
    const std::size_t semicolon = text.find(';');
    std::string_view part = text.substr(0, semicolon);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (is_ipv4(part)) servers.emplace_back(part);
    if (semicolon == std::string_view::npos) return servers;
    text.remove_prefix(semicolon + 1);
  }
}

// How narrowly a namespace matches the name: its length without the leading dot, doubled, plus one for a host
// rule; nothing when it does not match.
std::optional<std::size_t> match_rank(std::string_view name_space, std::string_view name) {
  if (name_space.starts_with('.')) {
    const std::string_view domain = name_space.substr(1);
    if (domain.empty()) return std::nullopt;
    if (name == domain || (name.size() > domain.size() && name.ends_with(name_space))) return domain.size() * 2;
    return std::nullopt;
  }
  if (name == name_space) return name_space.size() * 2 + 1;
  return std::nullopt;
}

// The addresses the hosts file gives the name for the type (A: IPv4 lines, AAAA: IPv6 lines), once each.
std::vector<std::string> hosts_file_addresses(std::string_view name, uint16_t type) {
  if (type != kDnsTypeA && type != kDnsTypeAaaa) return {};
  const Result<std::string> text = read_hosts_file();
  if (!text) return {};
  std::vector<std::string> addresses;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
      const std::size_t start = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
      if (at > start) words.push_back(line.substr(start, at - start));
    }
    if (words.size() < 2) continue;
    const std::string address(words[0]);
    unsigned char bytes[16];
    const bool v4 = ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if ((type == kDnsTypeA && !v4) || (type == kDnsTypeAaaa && !v6)) continue;
    const bool listed = std::any_of(words.begin() + 1, words.end(), [&](std::string_view host) { return bare_name(host) == name; });
    if (listed && std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

uint16_t random_id() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    static std::atomic<uint16_t> counter{1};
    id = counter.fetch_add(1);
  }
  return id;
}

struct Exchange {
  std::optional<DnsReply> reply;
  bool timed_out = false;
  std::string error;
};

// Sends the query to one server and waits for its matching reply.
Exchange ask_server(const std::string& server, uint16_t port, std::string_view query, uint16_t id,
                    std::string_view name, uint16_t type, std::chrono::milliseconds timeout) {
  Exchange exchange;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, server.c_str(), &address.sin_addr) != 1) {
    exchange.error = fmt::format("invalid server address {}", server);
    return exchange;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    exchange.error = fmt::format("socket: {}", last_os_error());
    return exchange;
  }
  const auto close_socket = [fd] { ::close(fd); };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    exchange.error = fmt::format("send to {}: {}", server, last_os_error());
    close_socket();
    return exchange;
  }
  const int64_t deadline = clock().monotonic_ns() + std::chrono::nanoseconds(timeout).count();
  std::string buffer(kMaxDatagramBytes, '\0');
  for (int datagram = 0; datagram < kMaxDatagramsPerServer; ++datagram) {
    const int64_t left_ns = std::max<int64_t>(0, deadline - clock().monotonic_ns());
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left_ns / 1'000'000, timeout.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // A refused port reports the server as unreachable, which reads as no answer.
      if (errno != ECONNREFUSED) exchange.error = fmt::format("receive from {}: {}", server, last_os_error());
      break;
    }
    Result<DnsReply> reply = parse_dns_reply(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
    if (!reply || reply->id != id || reply->question_name != name || reply->question_type != type) continue;
    exchange.reply = std::move(*reply);
    close_socket();
    return exchange;
  }
  exchange.timed_out = exchange.error.empty();
  close_socket();
  return exchange;
}

DnsOutcome outcome_of(const DnsReply& reply, std::size_t records) {
  switch (reply.rcode) {
    case 0: return records > 0 ? DnsOutcome::answered : DnsOutcome::no_data;
    case 2: return DnsOutcome::server_failure;
    case 3: return DnsOutcome::not_found;
    case 5: return DnsOutcome::refused;
    default: return DnsOutcome::failed;
  }
}

}  // namespace

std::vector<PolicyRoute> read_policy_routes(const Registry& registry) {
  const std::string_view table = registry.open_key(kGroupPolicyKey) ? kGroupPolicyKey : kLocalPolicyKey;
  const RegistryResult<std::vector<std::string>> keys = registry.subkeys(table);
  if (!keys) return {};
  std::vector<PolicyRoute> routes;
  for (const std::string& key_name : *keys) {
    const std::string key = fmt::format("{}\\{}", table, key_name);
    const RegistryResult<RegistryValue> names = registry.query_value(key, "Name");
    const RegistryResult<RegistryValue> servers = registry.query_value(key, "GenericDNSServers");
    if (!names || !servers) continue;
    const std::optional<std::vector<std::string>> spaces = value_strings(*names);
    const std::optional<std::string> server_text = value_text(*servers);
    if (!spaces || !server_text) continue;
    const std::vector<std::string> server_list = split_servers(*server_text);
    if (server_list.empty()) continue;
    for (const std::string& space : *spaces) routes.push_back(PolicyRoute{ascii_lower(space), server_list});
  }
  return routes;
}

std::optional<PolicyRoute> matching_route(const std::vector<PolicyRoute>& routes, std::string_view name) {
  const std::string bare = bare_name(name);
  std::optional<PolicyRoute> best;
  std::size_t best_rank = 0;
  for (const PolicyRoute& route : routes) {
    const std::optional<std::size_t> rank = match_rank(route.name_space, bare);
    if (rank && (!best || *rank > best_rank)) {
      best = route;
      best_rank = *rank;
    }
  }
  return best;
}

std::string_view outcome_text(DnsOutcome outcome) {
  switch (outcome) {
    case DnsOutcome::answered: return "answered";
    case DnsOutcome::no_data: return "no data";
    case DnsOutcome::not_found: return "not found";
    case DnsOutcome::server_failure: return "server failure";
    case DnsOutcome::refused: return "refused";
    case DnsOutcome::timed_out: return "timed out";
    case DnsOutcome::failed: return "failed";
  }
  return "failed";
}

DnsResolution resolve_name(const Registry& registry, std::string_view name, uint16_t type,
                           const DnsClientOptions& options) {
  DnsResolution resolution;
  const std::string bare = bare_name(name);
  const uint16_t id = random_id();
  const Result<std::string> query = build_dns_query(id, bare, type);
  if (!query) {
    resolution.detail = query.error();
    return resolution;
  }

  if (std::vector<std::string> listed = hosts_file_addresses(bare, type); !listed.empty()) {
    resolution.outcome = DnsOutcome::answered;
    resolution.route = "hosts file";
    resolution.records = listed.size();
    resolution.addresses = std::move(listed);
    return resolution;
  }

  if (const std::optional<PolicyRoute> route = matching_route(read_policy_routes(registry), bare)) {
    resolution.route = fmt::format("policy rule {}", route->name_space);
    resolution.servers = route->servers;
  } else {
    resolution.route = "system servers";
    const Result<std::vector<Ipv4Address>> system = system_dns_server_addresses();
    if (system) {
      for (const Ipv4Address& address : *system) {
        resolution.servers.push_back(fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]));
      }
    }
  }
  if (resolution.servers.empty()) {
    resolution.detail = "no DNS server is configured";
    return resolution;
  }

  bool any_timeout = false;
  for (const std::string& server : resolution.servers) {
    const Exchange exchange = ask_server(server, options.port, *query, id, bare, type, options.timeout);
    if (!exchange.reply) {
      any_timeout = any_timeout || exchange.timed_out;
      if (!exchange.error.empty()) resolution.detail = exchange.error;
      continue;
    }
    resolution.server = server;
    for (const DnsRecord& record : exchange.reply->answers) {
      if (record.type != type) continue;
      ++resolution.records;
      if (std::string text = address_text(record); !text.empty()) resolution.addresses.push_back(std::move(text));
    }
    resolution.outcome = outcome_of(*exchange.reply, resolution.records);
    if (resolution.outcome == DnsOutcome::failed) resolution.detail = fmt::format("response code {}", exchange.reply->rcode);
    return resolution;
  }
  resolution.outcome = any_timeout ? DnsOutcome::timed_out : DnsOutcome::failed;
  return resolution;
}

Status dns_client_paramchange() {
  // The emulated client reads the policy rules on every query, so nothing is left to reload.
  if (const int refusal = paramchange_refusal.load(); refusal != 0) return fail(os_error_text(refusal));
  return {};
}

void set_dns_client_paramchange_refusal(std::optional<int> error_number) { paramchange_refusal.store(error_number.value_or(0)); }

std::optional<std::vector<std::string>> dns_register_command() { return std::nullopt; }

uint16_t dns_server_port() {
  constexpr uint16_t kStandardPort = 53;
  if (sysroot() == "/") return kStandardPort;
  const char* value = std::getenv("TALLOWEN_DNS_PORT");
  if (value == nullptr) return kStandardPort;
  const std::string_view text(value);
  uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0) return kStandardPort;
  return port;
}

}  // namespace tallowen::platform
