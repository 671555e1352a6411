// HTTP client of the account service and the updater: one request in, its reply out. The rules of this system
// hold in every implementation: redirects are never followed; only https is sent, except plain http to a
// loopback address or over a Unix socket; a listener on this computer must be this user's own; TLS is always verified; a header that could not be sent as written (a control character in
// its value, a bad name) fails the request before anything leaves the machine. A proxy is only ever a tunnel:
// its own answer to CONNECT is never taken for the service's reply, and its refusal is a failure to connect.
// A reply body longer than kMaxReplyBody is not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// The longest reply body a client reads (4 MiB); a longer one fails where the body is read.
inline constexpr std::size_t kMaxReplyBody = std::size_t{4} << 20;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent unchanged when present
  // Replaces the client's whole-request time-out for this one request.
  std::optional<std::chrono::milliseconds> timeout;
  // False: a 2xx reply ends with its headers; its body is neither waited for nor read.
  bool read_success_body = true;
  // The longest body read for this request (an update package is larger than an account reply).
  std::size_t max_body = kMaxReplyBody;
};

struct HttpResponse {
  uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in arrival order
  // The whole body, or why it could not be read in full (the time-out ran out meanwhile, or it was longer than
  // kMaxReplyBody).
  Result<std::string> body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for its reply. Fails with the client's description when no reply arrived: the
  // request was refused before sending, or the connection, name resolution, TLS or the time-out failed before
  // the status line came. A listener on this computer (a Unix socket, a loopback address) that belongs to another
  // user receives nothing: the request fails and the refusal is logged. Safe to call from several threads at once.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  // Time from sending to the last byte of the reply; none waits without limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A PEM file of certificate authorities to trust instead of the system's (tests with their own CA).
  std::optional<std::filesystem::path> trusted_ca_file;
  // A proxy ("http://host:port") for every request, loopback ones included, in place of the environment's
  // (https_proxy and friends, which loopback addresses never use). Tests route through their own proxy.
  std::optional<std::string> proxy = std::nullopt;
  // Every request goes over this Unix socket (the URL's host then names no address, and plain http is taken).
  std::optional<std::filesystem::path> unix_socket = std::nullopt;
};

// The system's client (libcurl on Linux); connections are pooled across requests and threads.
Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options);

// The header rule every request passes before it is sent: names are HTTP tokens; values hold no control
// character but tab. The failure names the header, never its value (which may be a secret).
Status check_http_headers(const std::vector<HttpHeader>& headers);

// True for an IP address literal of the loopback range (127.0.0.0/8, ::1), with or without IPv6 brackets.
bool is_loopback_host(std::string_view host);

}  // namespace tallowen::platform
