#include "platform/fake/http.hpp"

#include <fmt/format.h>

namespace tallowen::platform {

void FakeHttpClient::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeHttpClient::reply(uint16_t status, std::string body, std::vector<HttpHeader> headers) {
  set_handler([status, body = std::move(body), headers = std::move(headers)](const HttpRequest&) {
    return Result<HttpResponse>(HttpResponse{status, headers, body});
  });
}

Result<HttpResponse> FakeHttpClient::send(const HttpRequest& request) {
  if (auto status = check_http_headers(request.headers); !status) {
    return fail(fmt::format("{} for url ({})", status.error(), request.url));
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (!handler) return fail(fmt::format("error sending request for url ({}): Connection refused", request.url));
  return handler(request);
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tallowen::platform
