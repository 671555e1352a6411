#include "app/title_countdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "platform/clock.hpp"
#include "session/tick.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kDefaultTitle = "Tallowen";

// Glyphs of 3 x 5 cells, rows from the top; '#' is a set cell.
struct Glyph {
  char character;
  std::array<std::string_view, 5> rows;
};

constexpr std::array<Glyph, 11> kGlyphs{{
    {'0', {"###", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}},
    {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}},
    {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}},
    {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}},
    {'9', {"###", "#.#", "###", "..#", "###"}},
    {'h', {"#..", "#..", "##.", "#.#", "#.#"}},
}};

const Glyph* glyph_of(char character) {
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.character == character) return &glyph;
  }
  return nullptr;
}

void paint(runtime::TrayImage& image, int x, int y, std::array<uint8_t, 4> colour) {
  if (x < 0 || y < 0 || x >= 32 || y >= 32) return;
  std::copy(colour.begin(), colour.end(), image.begin() + (y * 32 + x) * 4);
}

bool in_rounded_square(int x, int y) {
  if (x < 1 || x > 30 || y < 1 || y > 30) return false;
  const bool corner_column = x <= 6 || x >= 25;
  const bool corner_row = y <= 6 || y >= 25;
  if (!corner_column || !corner_row) return true;
  const int cx = x <= 6 ? 7 : 24;
  const int cy = y <= 6 ? 7 : 24;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 36;
}

}  // namespace

std::optional<uint32_t> remaining_seconds_shown(std::span<const records::ActiveSession> sessions, uint64_t now_ms) {
  std::optional<uint32_t> shown;
  for (const records::ActiveSession& session : sessions) {
    if (session.phase != records::SessionPhase::running || session.ends_at_ms <= now_ms) continue;
    const uint64_t left = (session.ends_at_ms - now_ms + 999) / 1000;
    const auto remaining = static_cast<uint32_t>(std::min<uint64_t>(session.total_seconds, left));
    if (!shown || remaining > *shown) shown = remaining;
  }
  return shown;
}

std::string countdown_title(platform::Language language, uint32_t seconds) {
  // The minutes are not wrapped into hours: 2 h 5 min 7 s is 125:07.
  const std::string clock = fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
  if (language == platform::Language::fr) return fmt::format("{} \u2014 il reste {}", kDefaultTitle, clock);
  return fmt::format("{} \u2014 {} left", kDefaultTitle, clock);
}

std::string tray_number_label(uint32_t seconds) {
  const uint64_t minutes = (static_cast<uint64_t>(seconds) + 59) / 60;
  if (minutes >= 100) return fmt::format("{}h", (minutes + 59) / 60);
  return fmt::format("{}", std::max<uint64_t>(minutes, 1));
}

std::optional<runtime::TrayImage> render_tray_number(uint32_t seconds) {
  runtime::TrayImage image{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (in_rounded_square(x, y)) paint(image, x, y, {0xA4, 0x2B, 0x1B, 0xFF});
    }
  }
  const std::string label = tray_number_label(seconds).substr(0, 2);
  if (label.empty()) return std::nullopt;
  const int count = static_cast<int>(label.size());
  const int d = count == 1 ? 5 : 4;
  const int advance = 3 * d + 2;
  const int top = (32 - 5 * d) / 2;
  int left = (34 - count * advance) / 2;
  for (char character : label) {
    if (const Glyph* glyph = glyph_of(character)) {
      for (int row = 0; row < 5; ++row) {
        for (int column = 0; column < 3; ++column) {
          if (glyph->rows[row][column] != '#') continue;
          for (int dy = 0; dy < d; ++dy) {
            for (int dx = 0; dx < d; ++dx) paint(image, left + column * d + dx, top + row * d + dy, {255, 255, 255, 255});
          }
        }
      }
    }
    left += advance;
  }
  return image;
}

void apply_countdown(runtime::Shell& shell, std::optional<uint32_t> remaining, platform::Language language,
                     CountdownState& state) {
  if (!remaining) {
    if (state.label && shell.tray_exists()) (void)shell.set_tray_icon(std::nullopt);
    if (state.title_counting && shell.main_window_exists()) (void)shell.set_window_title(kDefaultTitle);
    state.label.reset();
    state.title_counting = false;
    return;
  }
  if (shell.main_window_exists()) {
    (void)shell.set_window_title(countdown_title(language, *remaining));
    state.title_counting = true;
  }
  std::string label = tray_number_label(*remaining);
  if (state.label == label || !shell.tray_exists()) return;
  const auto image = render_tray_number(*remaining);
  if (!image) return;
  (void)shell.set_tray_icon(image);
  state.label = std::move(label);
}

void title_countdown_loop(runtime::App& app, session::SessionState sessions, std::stop_token stop) {
  // Shared with the queued main-thread work, which may still run after the loop has ended.
  auto state = std::make_shared<CountdownState>();
  const auto started = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    std::optional<uint32_t> remaining;
    {
      const session::SessionGuard guard = sessions.lock();
      const int64_t now = tallowen::platform::clock().wall_ms();
      remaining = remaining_seconds_shown(guard->sessions, now > 0 ? static_cast<uint64_t>(now) : 0);
    }
    const platform::Language language = remaining ? runtime::interface_language(app) : platform::Language::en;
    // Window and tray calls belong to the main thread; the loop waits for the tick to be applied there.
    auto applied = std::make_shared<std::promise<void>>();
    std::future<void> done = applied->get_future();
    app.shell().run_on_main_thread([&app, remaining, language, state, applied] {
      apply_countdown(app.shell(), remaining, language, *state);
      applied->set_value();
    });
    while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stop.stop_requested()) return;
    }
    session::wait_for_next_tick(started, std::chrono::seconds(1), stop);
  }
}

}  // namespace tallowen::app
