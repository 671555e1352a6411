// Fuzz target for reading `session.json`: any bytes either read or fail with text, as a list or as the older
// single record; what reads writes back to text that reads again and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace records = tallowen::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sessions = records::read_session_list(text)) {
    const std::string written = records::serialize_session_list(*sessions);
    auto again = records::read_session_list(written);
    if (!again || records::serialize_session_list(*again) != written) std::abort();
  }
  if (auto single = records::read_single_session(text)) {
    const std::string written = records::serialize_session_list({*single});
    auto again = records::read_session_list(written);
    if (!again || again->size() != 1 || records::serialize_session_list(*again) != written) std::abort();
  }
  return 0;
}
