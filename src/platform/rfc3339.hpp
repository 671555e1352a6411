// RFC 3339 date-times, as the account service and its clients exchange them: written in UTC, read with any
// offset. Second 60 (a leap second) is read as the first second of the next minute, as POSIX time counts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowen::platform {

enum class Rfc3339Fraction {
  milliseconds,    // ".678" always
  when_not_whole,  // ".678", left out on a whole second
  none,            // cut to the second
};

struct Rfc3339Form {
  Rfc3339Fraction fraction = Rfc3339Fraction::milliseconds;
  std::string_view zone = "Z";  // or "+00:00"
};

// "2026-01-02T03:04:05.678Z" for milliseconds since the epoch; none before the epoch or from the year 10000 on.
std::optional<std::string> format_rfc3339(int64_t epoch_ms, Rfc3339Form form = {});

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" too) as milliseconds since the epoch, the
// fraction cut to whole milliseconds; offsets up to 23:59 either way. None for any other text.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tallowen::platform
