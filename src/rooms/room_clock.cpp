#include "rooms/room_clock.hpp"

#include <optional>

#include "platform/clock.hpp"
#include "platform/rfc3339.hpp"

namespace tallowen::rooms {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_hex_object_id(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  return true;
}

Result<int64_t> parse_room_clock(std::string_view text) {
  const auto millis = tallowen::platform::parse_rfc3339_ms(text);
  if (!millis || *millis <= 0) return tallowen::fail(std::string(kInvalidClockText));
  return *millis;
}

uint64_t room_now_ms() { return tallowen::platform::clock().now_ms(); }

}  // namespace tallowen::rooms
