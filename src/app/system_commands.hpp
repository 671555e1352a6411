// The commands that let the page reach the desktop: open a link of the maker's web site in the browser, show a
// file in the file manager, save a shared focus card into the Pictures folder, name this computer, keep the
// login autostart entry and tell the desktop's language. Log target: tallowen::app.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/app.hpp"

namespace tallowen::app {

// The largest image save_share_image writes.
inline constexpr std::size_t kMaxShareImageBytes = 32u << 20;
// How many numbered names save_share_image tries before it gives up.
inline constexpr unsigned kMaxShareImageNames = 10'000;

// The normalised address open_url opens, or the first check's message.
tallowen::Result<std::string> checked_external_url(std::string_view url);

// The file name save_share_image starts from: only ASCII letters, digits, "-", "." and "_" kept; an empty
// result or one starting with "." gives "tallowen-focus.png".
std::string share_image_name(std::string_view file_name);
// Writes the decoded image under the first free name in `folder` (created when missing); answers its path.
tallowen::Result<std::filesystem::path> save_share_image_in(const std::optional<std::filesystem::path>& folder,
                                                            std::string_view file_name, std::string_view data_b64);

// The computer's display name: the trimmed name, or "This computer" when there is none or it is blank.
std::string device_display_name(const std::optional<std::string>& name);

runtime::CommandReply open_url(runtime::App& app, const nlohmann::json& args);
// Shows a file in the file manager: only an existing regular file named by its absolute real path (no link
// anywhere on the way); anything else is refused before the desktop is asked.
runtime::CommandReply reveal_in_folder(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply save_share_image(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply get_device_name(runtime::App& app, const nlohmann::json& args);
runtime::CommandReply set_autostart(runtime::App& app, const nlohmann::json& args);
// The desktop session's language as the page names it, "fr" or "en" (the messages locale of the environment).
runtime::CommandReply desktop_language(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::app
