// Object ids and room clocks as the account service writes them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::rooms {

using tallowen::Result;

inline constexpr std::string_view kInvalidClockText = "The room returned an invalid clock.";

// Exactly 24 characters, each 0-9, a-f or A-F.
bool is_hex_object_id(std::string_view text);
// An RFC 3339 date and time with its offset, as UTC Unix milliseconds after the epoch (whole milliseconds of
// the fraction); anything else, the epoch itself included, is "The room returned an invalid clock.".
Result<int64_t> parse_room_clock(std::string_view text);
// The wall clock in Unix milliseconds, 0 before the epoch.
uint64_t room_now_ms();

}  // namespace tallowen::rooms
