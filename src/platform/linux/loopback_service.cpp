#include "platform/loopback_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

namespace tallowen::platform {

namespace {

constexpr int kFirstPassedDescriptor = 3;
constexpr int kTcpListen = 0x0A;  // TCP_LISTEN in the kernel's socket tables

std::optional<long> number_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// An address and port as the kernel's socket tables hold them: IPv4 as an IPv4-mapped IPv6 address.
struct Endpoint {
  std::array<unsigned char, 16> address{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint mapped(const in_addr& v4, uint16_t port) {
  Endpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, &v4, 4);
  endpoint.port = port;
  return endpoint;
}

std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return mapped(v4->sin_addr, ntohs(v4->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), &v6->sin6_addr, 16);
    endpoint.port = ntohs(v6->sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

bool is_wildcard(const Endpoint& endpoint) {
  static const std::array<unsigned char, 16> any6{};
  std::array<unsigned char, 16> any4{};
  any4[10] = any4[11] = 0xff;
  return endpoint.address == any6 || endpoint.address == any4;
}

bool is_loopback(const Endpoint& endpoint) {
  in6_addr address{};
  std::memcpy(&address, endpoint.address.data(), 16);
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && endpoint.address[12] == 127;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit word as the kernel prints it (in this
// machine's byte order).
std::optional<Endpoint> table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port_hex = text.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(hex.data() + word * 8, hex.data() + word * 8 + 8, value, 16);
    if (error != std::errc() || end != hex.data() + word * 8 + 8) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (error != std::errc() || end != port_hex.data() + port_hex.size() || port > 0xffff) return std::nullopt;
  if (hex.size() == 8) {
    in_addr v4{};
    std::memcpy(&v4, bytes.data(), 4);
    return mapped(v4, static_cast<uint16_t>(port));
  }
  Endpoint endpoint;
  endpoint.address = bytes;
  endpoint.port = static_cast<uint16_t>(port);
  return endpoint;
}

struct TableRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uid_t uid = 0;
};

// The rows of /proc/net/tcp and /proc/net/tcp6 (a table that cannot be read is left out).
std::vector<TableRow> tcp_table() {
  std::vector<TableRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      while (!rest.empty() && fields.size() < 8) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      if (fields.size() < 8) continue;
      const auto local = table_endpoint(fields[1]);
      const auto remote = table_endpoint(fields[2]);
      int state = 0;
      uid_t uid = 0;
      if (!local || !remote || std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16).ec != std::errc() ||
          std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec != std::errc()) {
        continue;
      }
      rows.push_back(TableRow{*local, *remote, state, uid});
    }
  }
  return rows;
}

enum class Found { owner, none, no_diag };

struct Lookup {
  Found found = Found::none;
  uid_t uid = 0;
};

// The kernel's exact lookup (sock_diag) of the TCP socket of one family whose own end is `local`: the one
// connected to `remote`, else, when `remote` is all zero, the listener of `local`.
Lookup diag_lookup(int family, const Endpoint& local, const Endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Lookup{Found::no_diag};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  const std::size_t offset = family == AF_INET ? 12 : 0;
  std::memcpy(message.request.id.idiag_src, local.address.data() + offset, 16 - offset);
  std::memcpy(message.request.id.idiag_dst, remote.address.data() + offset, 16 - offset);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  Lookup lookup{Found::no_diag};
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(header, static_cast<unsigned>(got))) {
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        lookup = Lookup{Found::owner, static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid};
      } else if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                 static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
        lookup = Lookup{Found::none};
      }
    }
  }
  ::close(fd);
  return lookup;
}

// The same from the kernel's text tables, for a kernel that offers no sock_diag.
Lookup table_lookup(const Endpoint& local, const Endpoint& remote) {
  const bool listener = remote == Endpoint{};
  for (const TableRow& row : tcp_table()) {
    const bool match = listener ? row.state == kTcpListen && row.local.port == local.port &&
                                      (row.local.address == local.address || is_wildcard(row.local))
                                : row.state != kTcpListen && row.local == local && row.remote == remote;
    if (match) return Lookup{Found::owner, row.uid};
  }
  return Lookup{Found::none};
}

// The owner of the TCP socket whose own end is `local` (see diag_lookup): an IPv4 socket, or an IPv6 one holding
// the same addresses mapped.
std::optional<uid_t> tcp_socket_owner(const Endpoint& local, const Endpoint& remote) {
  in6_addr address{};
  std::memcpy(&address, local.address.data(), 16);
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&address);
  Lookup lookup = diag_lookup(v4 ? AF_INET : AF_INET6, local, remote);
  if (v4 && lookup.found == Found::none) lookup = diag_lookup(AF_INET6, local, remote);
  if (lookup.found == Found::no_diag) lookup = table_lookup(local, remote);
  if (lookup.found == Found::owner) return lookup.uid;
  return std::nullopt;
}

Result<uid_t> tcp_listener_owner(const Endpoint& far, const Endpoint& near) {
  const auto listener = tcp_socket_owner(far, Endpoint{});
  if (!listener) return fail(fmt::format("no listener on port {} in the kernel's socket tables", far.port));
  const auto far_end = tcp_socket_owner(far, near);
  if (far_end && *far_end != *listener && *far_end != 0)
    return fail(fmt::format("the connection on port {} was taken by uid {}, not by its listener's uid {}", far.port,
                            *far_end, *listener));
  return *listener;
}

// A connection on this computer: the peer's credentials for a Unix socket, both ends for loopback TCP.
struct ConnectionEnds {
  std::optional<uid_t> unix_peer;
  Endpoint far;
  Endpoint near;
};

Result<ConnectionEnds> connection_ends(int fd) {
  sockaddr_storage near{};
  socklen_t length = sizeof near;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &length) != 0) return fail(last_os_error());
  ConnectionEnds ends;
  if (near.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(last_os_error());
    ends.unix_peer = credentials.uid;
    return ends;
  }
  sockaddr_storage far{};
  length = sizeof far;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &length) != 0) return fail(last_os_error());
  const auto far_end = endpoint_of(far);
  const auto near_end = endpoint_of(near);
  if (!far_end || !near_end) return fail("the socket is neither a TCP/IP nor a Unix one");
  if (!is_loopback(*far_end)) return fail("the connection's far end is another computer");
  ends.far = *far_end;
  ends.near = *near_end;
  return ends;
}

}  // namespace

std::optional<int> activated_socket() {
  const std::optional<long> pid = number_env("LISTEN_PID");
  const std::optional<long> count = number_env("LISTEN_FDS");
  if (!pid || !count || *pid != ::getpid() || *count < 1) return std::nullopt;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::fcntl(kFirstPassedDescriptor, F_SETFD, FD_CLOEXEC);
  return kFirstPassedDescriptor;
}

Result<ListeningPlace> local_listener_of(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return fail(last_os_error());
  if (listening == 0) return fail("the socket does not listen");
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(last_os_error());
  if (address.ss_family == AF_UNIX) {
    const auto* unix_socket = reinterpret_cast<const sockaddr_un*>(&address);
    const std::size_t path_bytes = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string path(unix_socket->sun_path, strnlen(unix_socket->sun_path, path_bytes));
    if (path.empty()) return fail("the Unix socket has no path");
    return ListeningPlace{0, path};
  }
  const auto endpoint = endpoint_of(address);
  if (!endpoint) return fail("the socket is neither a TCP/IP nor a Unix one");
  if (!is_loopback(*endpoint)) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, endpoint->address.data(), text, sizeof text);
    return fail(fmt::format("the socket is bound to {}, not a loopback address", text));
  }
  return ListeningPlace{endpoint->port, {}};
}

Result<int> listen_on_user_socket(const std::filesystem::path& path) {
  const auto address = unix_address(path);
  if (!address) return fail(fmt::format("the socket path {} is too long", path.string()));
  if (auto folder = make_private_folder(path.parent_path()); !folder) return fail(std::move(folder.error()));
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.string()));
    if (own_listener_answers(path)) return fail(fmt::format("a service already answers at {}", path.string()));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("remove the stale socket {}: {}", path.string(), last_os_error()));
  }
  OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(fmt::format("socket: {}", last_os_error()));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail(fmt::format("bind {}: {}", path.string(), last_os_error()));
  // The folder already keeps others out; the socket file says the same on its own.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    const std::string error = last_os_error();
    ::unlink(path.c_str());
    return fail(fmt::format("listen at {}: {}", path.string(), error));
  }
  return listener.release();
}

Result<uid_t> local_listener_owner(int fd) {
  auto ends = connection_ends(fd);
  if (!ends) return fail(std::move(ends.error()));
  if (ends->unix_peer) return *ends->unix_peer;
  return tcp_listener_owner(ends->far, ends->near);
}

Result<uid_t> local_client_uid(int fd) {
  auto ends = connection_ends(fd);
  if (!ends) return fail(std::move(ends.error()));
  if (ends->unix_peer) return *ends->unix_peer;
  const auto owner = tcp_socket_owner(ends->far, ends->near);
  if (!owner) return fail(fmt::format("the client on port {} is not in the kernel's socket tables", ends->far.port));
  return *owner;
}

bool is_local_connection(int fd) {
  sockaddr_storage far{};
  socklen_t length = sizeof far;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &length) != 0) return false;
  if (far.ss_family == AF_UNIX) return true;
  const auto endpoint = endpoint_of(far);
  return endpoint && is_loopback(*endpoint);
}

Status own_listener_answers(const std::filesystem::path& path) {
  const auto address = unix_address(path);
  if (!address) return fail(fmt::format("the socket path {} is too long", path.string()));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(fmt::format("socket: {}", last_os_error()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail(fmt::format("nothing answers at {}: {}", path.string(), last_os_error()));
  auto owner = local_listener_owner(fd.get());
  if (!owner) return fail(fmt::format("{}: {}", path.string(), owner.error()));
  if (*owner != ::getuid())
    return fail(fmt::format("the listener at {} belongs to uid {}, not to this user (uid {})", path.string(), *owner,
                            ::getuid()));
  return {};
}

}  // namespace tallowen::platform
