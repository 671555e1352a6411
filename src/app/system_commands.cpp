#include "app/system_commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/base64.hpp"
#include "platform/desktop_language.hpp"
#include "platform/log.hpp"
#include "platform/machine_facts.hpp"
#include "platform/url.hpp"
#include "platform/user_files.hpp"
#include "records/command_args.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";
constexpr std::string_view kDefaultImageName = "tallowen-focus.png";

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Saves never run two at a time, so two calls cannot pick the same free name.
std::mutex& share_image_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

tallowen::Result<std::string> checked_external_url(std::string_view url) {
  if (url.size() > 2048) return tallowen::fail("url is too long");
  if (has_control_character(url)) return tallowen::fail("url contains control characters");
  auto parsed = tallowen::platform::parse_url(url);
  if (!parsed) return tallowen::fail("url is not a valid absolute URL");
  if (parsed->scheme != "https") return tallowen::fail("only https URLs are allowed");
  if (!parsed->username.empty() || !parsed->password.empty()) return tallowen::fail("url must not carry credentials");
  if (parsed->host_kind == tallowen::platform::UrlHostKind::none || parsed->host.empty())
    return tallowen::fail("url has no host");
  if (parsed->host_kind != tallowen::platform::UrlHostKind::domain)
    return tallowen::fail("url must name a host, not an address");
  if (parsed->port && *parsed->port != 443) return tallowen::fail("url names an unexpected port");
  std::string_view host = parsed->host;
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string_view domain = tallowen::config::kWebDomain;
  if (host != domain && host != fmt::format("www.{}", domain)) return tallowen::fail("url host is not one we open");
  return parsed->href();
}

std::string share_image_name(std::string_view file_name) {
  std::string name;
  for (char c : file_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_')
      name.push_back(c);
  }
  if (name.empty() || name.front() == '.') return std::string(kDefaultImageName);
  return name;
}

tallowen::Result<std::filesystem::path> save_share_image_in(const std::optional<std::filesystem::path>& folder,
                                                            std::string_view file_name, std::string_view data_b64) {
  if (data_b64.size() > (kMaxShareImageBytes + 2) / 3 * 4)
    return tallowen::fail(fmt::format("bad image data: the image is larger than {} MiB", kMaxShareImageBytes >> 20));
  auto bytes = tallowen::platform::base64_decode(data_b64);
  if (!bytes) return tallowen::fail(fmt::format("bad image data: {}", bytes.error()));
  if (!folder) return tallowen::fail("cannot locate your Pictures folder");
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return tallowen::fail(fmt::format("cannot create the folder: {}", error.message()));

  const std::string name = share_image_name(file_name);
  std::string_view stem = name;
  while (stem.ends_with(".png")) stem.remove_suffix(4);

  const std::scoped_lock lock(share_image_mutex());
  std::filesystem::path candidate = *folder / name;
  for (unsigned number = 2; number <= kMaxShareImageNames + 1; ++number) {
    if (!path_taken(candidate)) {
      auto written = tallowen::platform::create_new_file(candidate, *bytes);
      if (written) return candidate;
      // Taken between the look and the write: try the next name.
      if (!path_taken(candidate)) return tallowen::fail(fmt::format("cannot write the image: {}", written.error()));
    }
    candidate = *folder / fmt::format("{}-{}.png", stem, number);
  }
  return tallowen::fail("cannot write the image: no free file name");
}

std::string device_display_name(const std::optional<std::string>& name) {
  const std::string_view trimmed = name ? trim(*name) : std::string_view();
  return trimmed.empty() ? std::string("This computer") : std::string(trimmed);
}

runtime::CommandReply open_url(runtime::App& app, const nlohmann::json& args) {
  auto url = records::read_typed_arg<std::string>(args, "open_url", "url");
  if (!url) return tallowen::fail(std::move(url.error()));
  auto checked = checked_external_url(*url);
  if (!checked) return tallowen::fail(std::move(checked.error()));
  if (auto opened = app.shell().open_url(*checked); !opened) {
    tallowen::platform::log_error(kTarget, "open_url: opening the link failed with {}", opened.error());
    return tallowen::fail(fmt::format("could not open the link (error {})", opened.error()));
  }
  return std::string("null");
}

runtime::CommandReply reveal_in_folder(runtime::App& app, const nlohmann::json& args) {
  auto path = records::read_typed_arg<std::string>(args, "reveal_in_folder", "path");
  if (!path) return tallowen::fail(std::move(path.error()));
  const std::filesystem::path given(*path);
  std::error_code error;
  // Only an existing regular file named by its real path (no link anywhere on the way).
  const auto status = std::filesystem::symlink_status(given, error);
  if (!given.is_absolute() || path->find('\0') != std::string::npos || error ||
      status.type() != std::filesystem::file_type::regular)
    return tallowen::fail(fmt::format("cannot open Explorer: {} is not an existing file", *path));
  const std::filesystem::path real = std::filesystem::canonical(given, error);
  if (error || real != given.lexically_normal())
    return tallowen::fail(fmt::format("cannot open Explorer: {} is reached through a link", *path));
  if (auto shown = app.shell().reveal_in_folder(real); !shown)
    return tallowen::fail(fmt::format("cannot open Explorer: {}", shown.error()));
  return std::string("null");
}

runtime::CommandReply save_share_image(runtime::App&, const nlohmann::json& args) {
  auto file_name = records::read_typed_arg<std::string>(args, "save_share_image", "fileName");
  if (!file_name) return tallowen::fail(std::move(file_name.error()));
  auto data = records::read_typed_arg<std::string>(args, "save_share_image", "dataB64");
  if (!data) return tallowen::fail(std::move(data.error()));
  auto saved = save_share_image_in(tallowen::platform::pictures_dir(), *file_name, *data);
  if (!saved) return tallowen::fail(std::move(saved.error()));
  return json_text(saved->string());
}

runtime::CommandReply get_device_name(runtime::App&, const nlohmann::json&) {
  // COMPUTERNAME when set (as on Windows), else this machine's host name.
  std::optional<std::string> name;
  if (const char* computer = std::getenv("COMPUTERNAME"); computer != nullptr) {
    name = computer;
  } else {
    name = tallowen::platform::system_machine_facts().computer_name();
  }
  return json_text(device_display_name(name));
}

runtime::CommandReply set_autostart(runtime::App& app, const nlohmann::json& args) {
  // The value is read but not used: the login entry always stays enabled; `launch` only decides the window.
  auto enabled = records::read_typed_arg<bool>(args, "set_autostart", "enabled");
  if (!enabled) return tallowen::fail(std::move(enabled.error()));
  if (auto done = app.shell().enable_autostart(); !done) return tallowen::fail(std::move(done.error()));
  return std::string("null");
}

runtime::CommandReply desktop_language(runtime::App&, const nlohmann::json&) {
  return json_text(tallowen::platform::desktop_language() == tallowen::platform::Language::fr ? "fr" : "en");
}

}  // namespace tallowen::app
