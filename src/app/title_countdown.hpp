// The window-title countdown and the tray badge: while a session runs, the main window's title counts down the
// time left of the session that runs longest, and the tray icon shows the minutes (or hours) left as a badge.
// When none runs any more, the title and the icon are restored once. Log target: tallowen::app.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "records/session.hpp"
#include "runtime/app.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/shell.hpp"
#include "session/session.hpp"

namespace tallowen::app {

// The largest remaining time in whole seconds over the running sessions whose end lies after `now_ms`.
std::optional<uint32_t> remaining_seconds_shown(std::span<const records::ActiveSession> sessions, uint64_t now_ms);

// "Tallowen — MM:SS left", the minutes at least two digits and never wrapped into hours (125:07 for 2 h 5 min
// 7 s); in French "Tallowen — il reste MM:SS".
std::string countdown_title(platform::Language language, uint32_t seconds);
// The badge label: the minutes left (at least 1), or "{hours}h" from 100 minutes on.
std::string tray_number_label(uint32_t seconds);
// The badge drawn from the label's first two characters; none when the label has none.
std::optional<runtime::TrayImage> render_tray_number(uint32_t seconds);

// What the loop remembers between ticks: whether the title counts down, and the badge label last drawn.
struct CountdownState {
  bool title_counting = false;
  std::optional<std::string> label;
};

// One tick with the remaining time already computed: sets the title (in `language`) and, when the label
// changed, the badge; with no remaining time restores the title once (with or without a tray) and the icon
// once. Call on the main thread.
void apply_countdown(runtime::Shell& shell, std::optional<uint32_t> remaining, platform::Language language,
                     CountdownState& state);

// The background loop: a tick at once, then every second, until the token stops.
void title_countdown_loop(runtime::App& app, session::SessionState sessions, std::stop_token stop);

}  // namespace tallowen::app
