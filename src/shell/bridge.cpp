#include "shell/bridge.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/os_error.hpp"

namespace tallowen::shell {

namespace {

// Compares without an early exit, so the time taken does not tell how much of a guessed token was right.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// JSON text of a value that may hold invalid UTF-8 (replaced) and characters a script must not see raw.
std::string script_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// An address split at its first colon and its authority ("//" up to the path, query or fragment).
struct UriParts {
  std::string_view scheme;
  std::string_view authority;
  bool has_authority = false;
  std::string_view rest;
};

std::optional<UriParts> split_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UriParts parts;
  parts.scheme = uri.substr(0, colon);
  for (char c : parts.scheme) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  std::string_view after = uri.substr(colon + 1);
  if (after.starts_with("//")) {
    after.remove_prefix(2);
    const std::size_t end = after.find_first_of("/?#");
    parts.has_authority = true;
    parts.authority = after.substr(0, end);
    parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  } else {
    parts.rest = after;
  }
  return parts;
}

std::optional<WindowAction> window_action(std::string_view name) {
  if (name == "close") return WindowAction::close;
  if (name == "minimize") return WindowAction::minimize;
  if (name == "toggle_maximize") return WindowAction::toggle_maximize;
  if (name == "start_dragging") return WindowAction::start_dragging;
  return std::nullopt;
}

}  // namespace

tallowen::Result<std::string> new_launch_token() {
  std::array<std::uint8_t, 32> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    const ssize_t got = getrandom(random.data() + filled, random.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tallowen::fail(fmt::format("draw the launch token: {}", tallowen::platform::last_os_error()));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  token.reserve(random.size() * 2);
  for (std::uint8_t byte : random) token += fmt::format("{:02x}", byte);
  return token;
}

tallowen::Result<PageRequest> read_page_message(std::string_view json_text, std::string_view token) {
  const nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
  if (!message.is_object()) return tallowen::fail(std::string(kBridgeRefused));
  const auto given = message.find("token");
  if (given == message.end() || !given->is_string() || !same_token(given->get_ref<const std::string&>(), token))
    return tallowen::fail(std::string(kBridgeRefused));

  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return tallowen::fail("bridge request without a kind");
  const std::string& kind_name = kind->get_ref<const std::string&>();
  if (kind_name == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
      return tallowen::fail("bridge request without a command name");
    InvokeRequest request{command->get<std::string>(), nlohmann::json::object()};
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
      if (!args->is_object())
        return tallowen::fail(fmt::format("the arguments of command {} are not an object", request.command));
      request.args = *args;
    }
    return PageRequest(std::move(request));
  }
  if (kind_name == "window") {
    const auto action = message.find("action");
    if (action == message.end() || !action->is_string()) return tallowen::fail("window request without an action");
    const auto known = window_action(action->get_ref<const std::string&>());
    if (!known) return tallowen::fail(fmt::format("unknown window operation {}", script_json(*action)));
    return PageRequest(WindowRequest{*known});
  }
  if (kind_name == "app_version") return PageRequest(VersionRequest{});
  return tallowen::fail(fmt::format("unknown bridge request {}", script_json(*kind)));
}

std::string reply_with_value(std::string_view value_json) {
  return fmt::format(R"({{"ok":true,"value":{}}})", value_json);
}

std::string reply_with_error(std::string_view error) {
  return fmt::format(R"({{"ok":false,"error":{}}})", script_json(std::string(error)));
}

std::string event_script(std::string_view name, const nlohmann::json& payload) {
  return fmt::format("typeof window.__tallowenEmit === \"function\" && window.__tallowenEmit({}, {});",
                     script_json(std::string(name)), script_json(payload));
}

std::string launch_script(std::string_view token, std::string_view sound_base, bool local_account_service) {
  return fmt::format(
      "(function () {{\n"
      "  if (window.top !== window || location.protocol !== \"{}:\" || location.host !== \"{}\") return;\n"
      "  Object.defineProperty(window, \"__TALLOWEN__\", {{ value: Object.freeze({{ token: {}, soundBase: {}, "
      "localAccountService: {} }}) }});\n"
      "  var early = [];\n"
      "  window.__tallowenEarlyEvents = early;\n"
      "  window.__tallowenEmit = function (name, payload) {{ if (early.length < {}) early.push([name, payload]); }};\n"
      "}})();\n",
      kAppScheme, kAppHost, script_json(std::string(token)), script_json(std::string(sound_base)),
      local_account_service, kEarlyEventLimit);
}

std::string media_content_policy(std::string_view sound_base) {
  std::string base(sound_base);
  if (!base.ends_with('/')) base.push_back('/');
  // A policy source cannot hold these; a base URL with them allows no media at all.
  if (base.find_first_of(" ;,'\"\r\n\t") != std::string::npos) return "media-src 'none'";
  // Sounds of the application's own scheme play from blob addresses the page makes of them.
  if (base.starts_with(fmt::format("{}://", kAppScheme))) return fmt::format("media-src {} blob:", base);
  return fmt::format("media-src {}", base);
}

std::string app_page_uri(std::string_view page) { return fmt::format("{}://{}/{}", kAppScheme, kAppHost, page); }

bool is_app_uri(std::string_view uri) {
  const auto parts = split_uri(uri);
  return parts && parts->has_authority && platform::equal_ignoring_ascii_case(parts->scheme, kAppScheme) &&
         parts->authority == kAppHost;
}

bool navigation_allowed(std::string_view uri) {
  if (is_app_uri(uri) || uri == "about:srcdoc") return true;
  const auto parts = split_uri(uri);
  return parts && parts->has_authority && !parts->authority.empty() && platform::equal_ignoring_ascii_case(parts->scheme, "https");
}

bool main_frame_document_allowed(std::string_view uri) { return is_app_uri(uri); }

std::string uri_origin(std::string_view uri) {
  const auto parts = split_uri(uri);
  if (!parts) return "?";
  std::string origin;
  for (char c : parts->scheme) origin.push_back(platform::ascii_lower(c));
  origin += ':';
  if (parts->has_authority) {
    // User information never reaches the log.
    std::string_view host = parts->authority;
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    origin += "//";
    origin += host;
  }
  return origin;
}

}  // namespace tallowen::shell
