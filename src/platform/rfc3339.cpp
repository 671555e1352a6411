#include "platform/rfc3339.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace tallowen::platform {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kYear10000Ms = 253'402'300'800'000;  // 10000-01-01T00:00:00Z

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string fraction_text(int64_t millis, Rfc3339Fraction fraction) {
  if (fraction == Rfc3339Fraction::none || (fraction == Rfc3339Fraction::when_not_whole && millis == 0)) return {};
  return fmt::format(".{:03}", millis);
}

// The fraction at `at` ("." and at least one digit), cut to whole milliseconds; `at` moves past it.
std::optional<int64_t> parse_fraction(std::string_view text, std::size_t& at) {
  int64_t millis = 0;
  if (at >= text.size() || text[at] != '.') return millis;
  const std::size_t start = ++at;
  while (at < text.size() && is_digit(text[at])) {
    if (at - start < 3) millis = millis * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  for (std::size_t kept = at - start; kept < 3; ++kept) millis *= 10;
  return millis;
}

// "Z" or "+HH:MM"/"-HH:MM" at `at`, as minutes east of UTC; `at` moves past it.
std::optional<int64_t> parse_offset_minutes(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
    return 0;
  }
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  const auto hour = digits(text, at + 1, 2), minute = digits(text, at + 4, 2);
  if (!hour || !minute || text[at + 3] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
  const int64_t minutes = (*hour * 60 + *minute) * (text[at] == '-' ? -1 : 1);
  at += 6;
  return minutes;
}

}  // namespace

std::optional<std::string> format_rfc3339(int64_t epoch_ms, Rfc3339Form form) {
  using namespace std::chrono;
  if (epoch_ms < 0 || epoch_ms >= kYear10000Ms) return std::nullopt;
  const year_month_day date{sys_days{days(epoch_ms / kDayMs)}};
  const int64_t in_day = epoch_ms % kDayMs;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, fraction_text(in_day % 1000, form.fraction),
                     form.zone);
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  const std::optional<int64_t> millis = parse_fraction(text, at);
  if (!millis) return std::nullopt;
  const std::optional<int64_t> offset_minutes = parse_offset_minutes(text, at);
  if (!offset_minutes || at != text.size()) return std::nullopt;
  const int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                          *offset_minutes * 60;
  return seconds * 1000 + *millis;
}

}  // namespace tallowen::platform
