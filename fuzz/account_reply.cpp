// Fuzz target: the input is the body (and, up to its first line feed, a retry-after value) of an account
// service reply. Reading it as an error body, a sign-in reply or a retry-after value must never crash, and a
// retry-after value is accepted only as an optional "+" and decimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first_line = input.substr(0, input.find('\n'));

  if (const auto seconds = tallowen::cloud::parse_retry_after_value(first_line)) {
    std::string_view digits = first_line;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      std::fprintf(stderr, "retry-after accepted a value that is not digits\n");
      std::abort();
    }
  }

  const tallowen::platform::HttpResponse reply{500, {{"retry-after", std::string(first_line)}}, std::string(input)};
  (void)tallowen::cloud::parse_error_body(reply);
  (void)tallowen::cloud::retry_after_seconds(reply);
  (void)tallowen::records::auth_response_from_json(input);
  return 0;
}
