// Fuzz target: the input is the body (and, up to its first line feed, a retry-after value) of an account
// service reply. Each of the three readers must agree with what the bytes say: a retry-after value is read
// exactly when it is an optional "+" and decimal digits within 64 bits, and then as that number; an error body
// gives its "error" and "code" texts when it is a JSON object holding them, else "HTTP 500"; a sign-in reply
// reads only when it is an object with a "token" text and a "user", and it writes back to text that reads the
// same.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/request.hpp"
#include "records/account.hpp"
#include "records/json.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The retry-after value the rule allows, read independently: "+"? digits, within 64 bits.
std::optional<uint64_t> expected_retry_after(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace records = tallowen::records;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first_line = input.substr(0, input.find('\n'));

  const std::optional<uint64_t> seconds = tallowen::cloud::parse_retry_after_value(first_line);
  check(seconds == expected_retry_after(first_line), "retry-after read differs from the rule");
  const tallowen::platform::HttpResponse reply{500, {{"Retry-After", std::string(first_line)}}, std::string(input)};
  check(tallowen::cloud::retry_after_seconds(reply) == seconds, "the reply's retry-after differs from its value");

  const auto body = records::read_text<nlohmann::json>(input);
  const bool object = body && body->is_object();
  const tallowen::cloud::ErrorBody error = tallowen::cloud::parse_error_body(reply);
  const std::optional<std::string> message = object ? text_member(*body, "error") : std::nullopt;
  check(error.message == message.value_or("HTTP 500"), "error body message");
  check(error.code == (object ? text_member(*body, "code") : std::nullopt), "error body code");

  const auto signed_in = records::auth_response_from_json(input);
  if (signed_in) {
    check(object && text_member(*body, "token") == signed_in->token && body->contains("user"),
          "a sign-in reply read from what is not one");
    const auto again = records::auth_response_from_json(records::write_text(*signed_in));
    check(again && again->token == signed_in->token && again->user.id == signed_in->user.id &&
              again->user.email == signed_in->user.email &&
              again->user.emailVerified == signed_in->user.emailVerified,
          "a sign-in reply does not survive writing");
  }
  return 0;
}
