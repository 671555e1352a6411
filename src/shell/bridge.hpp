// The native side of the page's bridge, without GTK: what the application's own page may post to the message
// handler "tallowen", how each message is checked, the replies and event scripts sent back, and which addresses
// the web view may show.
//
// Messages (one JSON object each, always carrying the per-launch token):
//   { token, kind: "invoke", command, args }   a backend command with its arguments by name
//   { token, kind: "window", action }          "close" | "minimize" | "toggle_maximize" | "start_dragging"
//   { token, kind: "app_version" }             the application version
// Replies: the JSON text of { ok: true, value } or { ok: false, error: "text" }, which the page parses once.
// Events: window.__tallowenEmit(name, payload).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tallowen::shell {

inline constexpr std::string_view kAppScheme = "tallowen";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kMessageHandler = "tallowen";

// The text of every refused message: the sender is not the application's own page.
inline constexpr std::string_view kBridgeRefused = "bridge request refused: not the application's page";

enum class WindowAction { close, minimize, toggle_maximize, start_dragging };

struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // always an object
};
struct WindowRequest {
  WindowAction action;
};
struct VersionRequest {};
using PageRequest = std::variant<InvokeRequest, WindowRequest, VersionRequest>;

// A fresh per-launch token: 32 random bytes as 64 lower-case hexadecimal digits.
tallowen::Result<std::string> new_launch_token();

// Reads one posted message (its JSON text). A message without the token (or with another one) fails with
// kBridgeRefused; a malformed one with a text that says what is wrong.
tallowen::Result<PageRequest> read_page_message(std::string_view json_text, std::string_view token);

// {"ok":true,"value":VALUE} around a value that is already JSON text.
std::string reply_with_value(std::string_view value_json);
// {"ok":false,"error":"TEXT"}
std::string reply_with_error(std::string_view error);

// The script that hands one backend event to the page, when the page listens.
std::string event_script(std::string_view name, const nlohmann::json& payload);

// Events that come before the page's own scripts listen, kept by the start script (the page keeps at most as many).
inline constexpr int kEarlyEventLimit = 64;

// The script run at document start in the top frame: it defines window.__TALLOWEN__ = { token, soundBase,
// localAccountService } on the application's own pages only, and keeps the events that come before the page's
// scripts take them over (window.__tallowenEarlyEvents, up to kEarlyEventLimit). `local_account_service`: the
// account service keeps accounts on this computer and e-mails no codes (the page words its first paint so).
std::string launch_script(std::string_view token, std::string_view sound_base, bool local_account_service);

// The web view's own content policy: media (the focus sounds) only from below the sound base URL.
std::string media_content_policy(std::string_view sound_base);

// The address of an application page: tallowen://app/<path>.
std::string app_page_uri(std::string_view page);

// Whether the address belongs to the application's origin (scheme "tallowen", host exactly "app", no user
// information or port).
bool is_app_uri(std::string_view uri);

// Whether a frame may navigate to the address: the application's pages, https pages (the page embeds some in
// frames) and inline frame documents (about:srcdoc). Everything else is refused.
bool navigation_allowed(std::string_view uri);

// Whether the main frame may show a document from the address: only the application's pages.
bool main_frame_document_allowed(std::string_view uri);

// The scheme and host of an address, for log records (never its path or query); "?" when it has none.
std::string uri_origin(std::string_view uri);

}  // namespace tallowen::shell
