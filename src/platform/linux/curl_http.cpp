// The HTTP client on libcurl. One share handle pools connections, name lookups and TLS sessions across every
// request and thread; each request runs on its own easy handle. libcurl is loaded with the first client, so the
// TLS libraries beneath it (OpenSSL, GnuTLS) stay out of a process until it first sends a request.
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/loopback_service.hpp"

namespace tallowen::platform {

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr std::string_view kLogTarget = "tallowen::platform";

// The libcurl functions this client calls, from the library loaded at the first client.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

template <class Function>
Status resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr) return fail(fmt::format("{}: {} is missing", kCurlLibrary, name));
  return {};
}

// Loads libcurl and initialises it, once for the process (the library stays loaded).
Result<Curl> load_curl() {
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("load {}: {}", kCurlLibrary, why != nullptr ? why : "unknown error"));
  }
  Curl curl{};
  for (Status status : {resolve(library, "curl_global_init", curl.global_init),
                        resolve(library, "curl_easy_init", curl.easy_init),
                        resolve(library, "curl_easy_setopt", curl.easy_setopt),
                        resolve(library, "curl_easy_perform", curl.easy_perform),
                        resolve(library, "curl_easy_getinfo", curl.easy_getinfo),
                        resolve(library, "curl_easy_cleanup", curl.easy_cleanup),
                        resolve(library, "curl_easy_strerror", curl.easy_strerror),
                        resolve(library, "curl_share_init", curl.share_init),
                        resolve(library, "curl_share_setopt", curl.share_setopt),
                        resolve(library, "curl_share_cleanup", curl.share_cleanup),
                        resolve(library, "curl_slist_append", curl.slist_append),
                        resolve(library, "curl_slist_free_all", curl.slist_free_all),
                        resolve(library, "curl_url", curl.url), resolve(library, "curl_url_set", curl.url_set),
                        resolve(library, "curl_url_get", curl.url_get),
                        resolve(library, "curl_url_strerror", curl.url_strerror),
                        resolve(library, "curl_url_cleanup", curl.url_cleanup),
                        resolve(library, "curl_free", curl.free)}) {
    if (!status) return fail(std::move(status.error()));
  }
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(fmt::format("initialise {}: {}", kCurlLibrary, curl.easy_strerror(code)));
  return curl;
}

Result<const Curl*> loaded_curl() {
  static const Result<Curl> curl = load_curl();
  if (!curl) return fail(curl.error());
  return &*curl;
}

std::string easy_error_text(const Curl& curl, CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') {
    std::string text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl.easy_strerror(code);
}

struct UrlDeleter {
  const Curl* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
struct PartDeleter {
  const Curl* curl;
  void operator()(char* part) const { curl->free(part); }
};

// The host of a URL as curl parses it; none when it does not parse.
std::unique_ptr<char, PartDeleter> url_host(const Curl& curl, const std::string& url) {
  char* host_part = nullptr;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl.url(), UrlDeleter{&curl});
  if (parsed && curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
    curl.url_get(parsed.get(), CURLUPART_HOST, &host_part, 0);
  return std::unique_ptr<char, PartDeleter>(host_part, PartDeleter{&curl});
}

// https anywhere; plain http only to a loopback address literal, or over a Unix socket. Parsed by curl itself, so
// the host checked is the host connected to.
Status check_url(const Curl& curl, const std::string& url, bool over_unix_socket) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl.url(), UrlDeleter{&curl});
  if (!handle) return fail(fmt::format("builder error for url ({}): out of memory", url));
  if (const CURLUcode code = curl.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return fail(fmt::format("builder error for url ({}): {}", url, curl.url_strerror(code)));
  }
  char* scheme_part = nullptr;
  char* host_part = nullptr;
  curl.url_get(handle.get(), CURLUPART_SCHEME, &scheme_part, 0);
  curl.url_get(handle.get(), CURLUPART_HOST, &host_part, 0);
  const std::unique_ptr<char, PartDeleter> scheme(scheme_part, PartDeleter{&curl});
  const std::unique_ptr<char, PartDeleter> host(host_part, PartDeleter{&curl});
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  if (scheme_text == "https") return {};
  if (scheme_text == "http" && (over_unix_socket || (host && is_loopback_host(host.get())))) return {};
  if (scheme_text == "http") {
    return fail(fmt::format("builder error for url ({}): plain http is refused except to a loopback address", url));
  }
  return fail(fmt::format("builder error for url ({}): URL scheme is not allowed", url));
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(const Curl& curl, CURLSH* share, HttpClientOptions options)
      : curl_(curl), share_(share), options_(std::move(options)) {
    curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock);
    curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock);
    curl_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlHttpClient() override { curl_.share_cleanup(share_); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return locks_[index < locks_.size() ? index : 0];
  }

  const Curl& curl_;
  CURLSH* share_;
  HttpClientOptions options_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// What the callbacks collect while one request runs.
struct Exchange {
  std::vector<curl_socket_t> opened;  // the sockets this request opened
  std::string refused_listener;        // why the connection's listener was not trusted; empty: it was
  bool read_success_body = true;
  std::size_t max_body = kMaxReplyBody;
  bool body_too_long = false;
  uint16_t status = 0;
  bool headers_complete = false;  // the final (non-1xx) header block has ended
  bool stopped_after_headers = false;
  std::vector<HttpHeader> headers;
  std::string body;
};

// Room for the announced body up front (never past the bound), so that it is received into one buffer.
void reserve_for_body(Exchange& exchange) {
  for (const HttpHeader& header : exchange.headers) {
    if (!equal_ignoring_ascii_case(header.name, "content-length")) continue;
    size_t announced = 0;
    const auto [end, error] =
        std::from_chars(header.value.data(), header.value.data() + header.value.size(), announced);
    if (error == std::errc() && end == header.value.data() + header.value.size()) {
      exchange.body.reserve(std::min(announced, exchange.max_body));
    }
    return;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: a 1xx reply, or the final one.
    exchange.headers.clear();
    exchange.status = 0;
    const auto space = line.find(' ');
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9' || exchange.status > 999) break;
      exchange.status = static_cast<uint16_t>(exchange.status * 10 + (line[i] - '0'));
    }
    return length;
  }
  if (line.empty()) {
    if (exchange.status >= 200) {
      exchange.headers_complete = true;
      if (!exchange.read_success_body && exchange.status <= 299) {
        exchange.stopped_after_headers = true;
        return 0;  // ends the transfer here: the body is not wanted
      }
      reserve_for_body(exchange);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  exchange.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  return length;
}

// The sockets of the connections this request opens, so that their far end can be checked before the request
// is sent; a connection taken from the pool was checked by the request that opened it (one whose check failed
// ends with it and is never pooled).
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& exchange = *static_cast<Exchange*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) exchange.opened.push_back(fd);
  return fd;
}

// Runs once the connection stands, before the request's first byte: a listener on this computer (a Unix socket,
// a loopback address) must be this user's own, or it hears nothing. Every socket the request opened is looked at
// (one curl gave up on reads as not connected).
int before_request(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  for (const curl_socket_t fd : exchange.opened) {
    if (!is_local_connection(fd)) continue;
    const auto owner = local_listener_owner(fd);
    if (owner && *owner == ::getuid()) continue;
    exchange.refused_listener = owner ? fmt::format("the listener belongs to uid {}, not to this user (uid {})", *owner, ::getuid())
                                      : fmt::format("the listener's owner is unknown: {}", owner.error());
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (length > exchange.max_body - exchange.body.size()) {
    exchange.body_too_long = true;
    return 0;  // ends the transfer: nothing past the bound is read
  }
  exchange.body.append(data, length);
  return length;
}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  const Curl& curl = curl_;
  if (auto status = check_url(curl, request.url, options_.unix_socket.has_value()); !status)
    return fail(std::move(status.error()));
  if (auto status = check_http_headers(request.headers); !status) {
    return fail(fmt::format("{} for url ({})", status.error(), request.url));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return fail(fmt::format("builder error for url ({}): out of memory", request.url));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> header_list(nullptr, ListDeleter{&curl});
  bool has_content_type = false;
  auto append_header = [&](const std::string& line) {
    curl_slist* extended = curl.slist_append(header_list.get(), line.c_str());
    if (extended != nullptr) {
      (void)header_list.release();
      header_list.reset(extended);
    }
    return extended != nullptr;
  };
  bool headers_ok = true;
  for (const HttpHeader& header : request.headers) {
    if (equal_ignoring_ascii_case(header.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove the header).
    headers_ok = headers_ok && append_header(header.value.empty() ? fmt::format("{};", header.name)
                                                                  : fmt::format("{}: {}", header.name, header.value));
  }
  // Nothing the caller did not ask for: no "Expect: 100-continue", no form content type for a body.
  headers_ok = headers_ok && append_header("Expect:");
  if (request.body && !has_content_type) headers_ok = headers_ok && append_header("Content-Type:");
  if (!headers_ok) return fail(fmt::format("builder error for url ({}): out of memory", request.url));

  Exchange exchange;
  exchange.read_success_body = request.read_success_body;
  exchange.max_body = request.max_body;
  char error_detail[CURL_ERROR_SIZE] = {};

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.trusted_ca_file) {
    curl.easy_setopt(h, CURLOPT_CAINFO, options_.trusted_ca_file->c_str());
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SHARE, share_);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
  curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, &before_request);
  curl.easy_setopt(h, CURLOPT_PREREQDATA, &exchange);
  if (options_.unix_socket) curl.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket->c_str());
  const auto timeout = request.timeout ? request.timeout : options_.timeout;
  if (timeout) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));

  // A proxy only ever tunnels, and its own reply to CONNECT never reaches the header callback: the first
  // status line seen is the service's.
  curl.easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.proxy) {
    curl.easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
  } else {
    // A Unix socket or a loopback address is never reached through the environment's proxy.
    const auto host = url_host(curl, request.url);
    if (options_.unix_socket || (host && is_loopback_host(host.get()))) curl.easy_setopt(h, CURLOPT_PROXY, "");
  }

  if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl.easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  } else if (request.method == "POST") {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
  }

  const CURLcode code = curl.easy_perform(h);
  long proxy_status = 0;
  curl.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status != 0 && (proxy_status < 200 || proxy_status > 299)) {
    // The proxy refused the tunnel: the service was never reached, whatever the proxy answered.
    return fail(fmt::format("error sending request for url ({}): the proxy refused the tunnel with status {}",
                            request.url, proxy_status));
  }
  if (!exchange.refused_listener.empty()) {
    const std::string where = options_.unix_socket ? options_.unix_socket->string() : request.url;
    log_warn(kLogTarget, "refused to send a request to {}: {}", where, exchange.refused_listener);
    return fail(fmt::format("error sending request for url ({}): {}", request.url, exchange.refused_listener));
  }
  if (code != CURLE_OK && !(exchange.stopped_after_headers && code == CURLE_WRITE_ERROR)) {
    const std::string detail = exchange.body_too_long
                                   ? fmt::format("the reply body is longer than {} bytes", exchange.max_body)
                                   : easy_error_text(curl, code, error_detail);
    if (!exchange.headers_complete) {
      return fail(fmt::format("error sending request for url ({}): {}", request.url, detail));
    }
    exchange.body = std::string();
    return HttpResponse{exchange.status, std::move(exchange.headers),
                        fail(fmt::format("error reading response body: {}", detail))};
  }
  if (exchange.stopped_after_headers) exchange.body.clear();
  return HttpResponse{exchange.status, std::move(exchange.headers), std::move(exchange.body)};
}

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
  auto curl = loaded_curl();
  if (!curl) return fail(fmt::format("build HTTP client: {}", curl.error()));
  CURLSH* share = (*curl)->share_init();
  if (share == nullptr) return fail("build HTTP client: cannot create the connection pool");
  return std::unique_ptr<HttpClient>(std::make_unique<CurlHttpClient>(**curl, share, options));
}

}  // namespace tallowen::platform
