#include "runtime/notify.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/utf8.hpp"
#include "store/kv.hpp"
#include "store/statistics.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace tallowen::runtime {

namespace {

namespace platform = tallowen::platform;

constexpr std::string_view kTarget = "tallowen::runtime";
constexpr int kReportSecondOfDay = 8 * 3600;
constexpr std::size_t kDisplayNameLimit = 40;

// The Settings value, or an empty object when the store is not open yet.
nlohmann::json read_settings(runtime::App& app) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return nlohmann::json::object();
  const store::DbLock lock = store::lock_db(*store);
  return store::load_settings(lock.connection());
}

tallowen::Status show(runtime::App& app, std::string_view title, std::string_view body) {
  return app.shell().show_notification(tallowen::platform::escape_control_characters(title),
                                       tallowen::platform::escape_control_characters(body));
}

// Hands the notification to the shell's main thread and returns at once: showing one is a synchronous call to
// the notification server, which must never hold up the caller (the session tick and the session commands call
// with the session mutex held). A failure is logged there as "{failure_prefix}: {failure}".
void hand_over(runtime::App& app, std::string_view title, std::string_view body, std::string failure_prefix) {
  runtime::Shell& shell = app.shell();
  shell.run_on_main_thread([&shell, title = tallowen::platform::escape_control_characters(title),
                            body = tallowen::platform::escape_control_characters(body),
                            failure_prefix = std::move(failure_prefix)] {
    if (auto shown = shell.show_notification(title, body); !shown)
      platform::log_warn(kTarget, "{}: {}", failure_prefix, shown.error());
  });
}

// ---- UTF-8 code points ----

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      point = (point << 6) | (next & 0x3F);
    }
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
    if (valid && (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(point);
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_directional_mark(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// ---- calendar ----

using tallowen::platform::days_from_civil;

int64_t civil_year_of(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  return static_cast<int64_t>(year_of_era) + era * 400 + (month_index >= 10 ? 1 : 0);
}

}  // namespace

bool notification_enabled(const nlohmann::json& settings, std::string_view kind) {
  if (settings.is_object()) {
    const auto member = settings.find(kind);
    if (member != settings.end() && member->is_boolean()) return member->get<bool>();
  }
  return kind != "nHalf";
}

void notify(runtime::App& app, std::string_view kind, std::string_view title, std::string_view body) {
  if (!notification_enabled(read_settings(app), kind)) return;
  hand_over(app, title, body, fmt::format("notification '{}' failed", kind));
}

tallowen::Status show_notification(runtime::App& app, std::string_view title, std::string_view body) {
  return show(app, title, body);
}

void notify_update(runtime::App& app, std::string_view title, std::string_view body) {
  hand_over(app, title, body, "update notification failed");
}

void notify_warning(runtime::App& app, std::string_view title, std::string_view body) {
  hand_over(app, title, body, "warning notification failed");
}

void notify_room_block(runtime::App& app, std::string_view member_name, bool is_site) {
  const NoticeText text = room_block_notice(interface_language(app), clip_display_name(member_name), is_site);
  notify(app, "nStudyRoom", text.title, text.body);
}

std::string clip_display_name(std::string_view text) {
  std::vector<char32_t> kept;
  for (char32_t c : decode_utf8(text)) {
    if (is_control(c) || is_directional_mark(c)) continue;
    if (kept.size() == kDisplayNameLimit) break;
    kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && tallowen::platform::is_unicode_white_space(kept[begin])) ++begin;
  while (end > begin && tallowen::platform::is_unicode_white_space(kept[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
  return out;
}

std::string iso_week_key(int year, int month, int day) {
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday; ISO weekdays run Monday 1 to Sunday 7.
  const int64_t weekday = ((days % 7) + 7 + 3) % 7 + 1;
  const int64_t thursday = days + (4 - weekday);
  const int64_t week_year = civil_year_of(thursday);
  const int64_t week = (thursday - days_from_civil(week_year, 1, 1)) / 7 + 1;
  return fmt::format("{}-W{:02}", week_year, week);
}

void send_weekly_report(runtime::App& app) {
  const tallowen::platform::Clock& clock = tallowen::platform::clock();
  const tallowen::platform::LocalTime local = clock.local_time(clock.wall_ms());
  if (local.weekday != 1 || local.hour * 3600 + local.minute * 60 + local.second < kReportSecondOfDay) return;
  const std::string week = iso_week_key(local.year, local.month, local.day);

  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return;
  {
    const store::DbLock lock = store::lock_db(*store);
    store::Connection& connection = lock.connection();
    if (!store::load_account_row(connection)) return;
    if (!notification_enabled(store::load_settings(connection), "nWeekly")) return;
    if (store::kv_get_string(connection, kWeeklyReportWeekKey) == week) return;
  }
  {
    // The marker goes first: each week gets one attempt, whatever happens below.
    const store::DbLock lock = store::lock_db(*store);
    if (auto saved = store::kv_set_json(lock.connection(), kWeeklyReportWeekKey, week); !saved) {
      platform::log_warn(kTarget, "weekly report marker save failed: {}", saved.error());
      return;
    }
  }
  tallowen::Result<store::WeeklyStats> stats = [&] {
    const store::DbLock lock = store::lock_db(*store);
    return store::weekly_stats(lock.connection(), clock.now_ms());
  }();
  if (!stats) return;
  if (stats->focused_seconds_week == 0 && stats->sessions_count == 0) return;

  const NoticeText text = weekly_report_notice(interface_language(app), stats->focused_seconds_week,
                                               stats->sessions_count, stats->day_streak);
  hand_over(app, text.title, text.body, "weekly report notification failed");
}

}  // namespace tallowen::runtime
