// Test double of the HTTP client: records every request that passes the header rule and answers it through a
// handler the test sets (by default: no reply, "connection refused").
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/http.hpp"

namespace tallowen::platform {

class FakeHttpClient final : public HttpClient {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  void set_handler(Handler handler);
  // Every later request gets this reply.
  void reply(uint16_t status, std::string body, std::vector<HttpHeader> headers = {});

  Result<HttpResponse> send(const HttpRequest& request) override;
  std::vector<HttpRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tallowen::platform
