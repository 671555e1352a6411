// The HTTP client on libcurl. One share handle pools connections, name lookups and TLS sessions across every
// request and thread; each request runs on its own easy handle.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "platform/http.hpp"

namespace tallowen::platform {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string easy_error_text(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') {
    std::string text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

// https anywhere; plain http only to a loopback address literal. Parsed by curl itself, so the host checked is
// the host connected to.
Status check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail(fmt::format("builder error for url ({}): out of memory", url));
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return fail(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(code)));
  }
  char* scheme_part = nullptr;
  char* host_part = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme_part, 0);
  curl_url_get(handle.get(), CURLUPART_HOST, &host_part, 0);
  const std::unique_ptr<char, PartDeleter> scheme(scheme_part);
  const std::unique_ptr<char, PartDeleter> host(host_part);
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  if (scheme_text == "https") return {};
  if (scheme_text == "http" && host && is_loopback_host(host.get())) return {};
  if (scheme_text == "http") {
    return fail(fmt::format("builder error for url ({}): plain http is refused except to a loopback address", url));
  }
  return fail(fmt::format("builder error for url ({}): URL scheme is not allowed", url));
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CURLSH* share, HttpClientOptions options) : share_(share), options_(std::move(options)) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlHttpClient() override { curl_share_cleanup(share_); }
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

  CURLSH* share_;
  HttpClientOptions options_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// What the callbacks collect while one request runs.
struct Exchange {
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
    if (header.name.size() != 14 || !curl_strnequal(header.name.c_str(), "content-length", 14)) continue;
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
  if (auto status = check_url(request.url); !status) return fail(std::move(status.error()));
  if (auto status = check_http_headers(request.headers); !status) {
    return fail(fmt::format("{} for url ({})", status.error(), request.url));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(fmt::format("builder error for url ({}): out of memory", request.url));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  bool has_content_type = false;
  auto append_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended != nullptr) {
      (void)header_list.release();
      header_list.reset(extended);
    }
    return extended != nullptr;
  };
  bool headers_ok = true;
  for (const HttpHeader& header : request.headers) {
    if (header.name.size() == 12 && curl_strnequal(header.name.c_str(), "content-type", 12)) has_content_type = true;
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

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.trusted_ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.trusted_ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  const auto timeout = request.timeout ? request.timeout : options_.timeout;
  if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));

  // A proxy only ever tunnels, and its own reply to CONNECT never reaches the header callback: the first
  // status line seen is the service's.
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
  } else {
    // A loopback address is never reached through the environment's proxy.
    char* host_part = nullptr;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
      curl_url_get(parsed.get(), CURLUPART_HOST, &host_part, 0);
    }
    const std::unique_ptr<char, PartDeleter> host(host_part);
    if (host && is_loopback_host(host.get())) curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
  }

  const CURLcode code = curl_easy_perform(h);
  long proxy_status = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status != 0 && (proxy_status < 200 || proxy_status > 299)) {
    // The proxy refused the tunnel: the service was never reached, whatever the proxy answered.
    return fail(fmt::format("error sending request for url ({}): the proxy refused the tunnel with status {}",
                            request.url, proxy_status));
  }
  if (code != CURLE_OK && !(exchange.stopped_after_headers && code == CURLE_WRITE_ERROR)) {
    const std::string detail = exchange.body_too_long
                                   ? fmt::format("the reply body is longer than {} bytes", exchange.max_body)
                                   : easy_error_text(code, error_detail);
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
  init_curl_once();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail("build HTTP client: cannot create the connection pool");
  return std::unique_ptr<HttpClient>(std::make_unique<CurlHttpClient>(share, options));
}

}  // namespace tallowen::platform
