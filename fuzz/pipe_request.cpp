// The service's request reader on arbitrary request lines: the line is taken as the service takes it (valid
// UTF-8, trimmed), and whatever it reads must write back to text that reads as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.hpp"
#include "records/pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const std::size_t line_feed = line.find('\n'); line_feed != std::string_view::npos) {
    line = line.substr(0, line_feed);
  }
  if (!tallowen::platform::is_valid_utf8(line)) return 0;
  const auto request = tallowen::records::deserialize_request(tallowen::records::trim_unicode_whitespace(line));
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  // A NUL byte never ends the text early: a line holding one is never a request.
  if (line.find('\0') != std::string_view::npos) std::abort();
  const auto again = tallowen::records::deserialize_request(tallowen::records::serialize_request(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
