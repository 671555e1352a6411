#include "cloud/service_switch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "platform/http.hpp"
#include "tallowen/config.hpp"

namespace tallowen::cloud {

tallowen::Status check_local_service_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return tallowen::fail(fmt::format("{}: not a plain http URL", url));
  const std::string_view authority = url.substr(scheme.size());
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return tallowen::fail(fmt::format("{}: no port", url));
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || port_text.size() > 5 || error != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return tallowen::fail(fmt::format("{}: the port must be a number from 1 to 65535 and end the URL", url));
  }
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (!tallowen::platform::is_loopback_host(host) || (host.find(':') != std::string_view::npos && !bracketed))
    return tallowen::fail(fmt::format("{}: not a loopback address", url));
  return {};
}

tallowen::Result<std::optional<std::string>> account_service_switch(std::span<const std::string> arguments,
                                                                    std::string_view compiled_base_url) {
  const std::string prefix = fmt::format("{}=", kAccountServiceSwitch);
  std::optional<std::string> named;
  for (const std::string& argument : arguments) {
    if (argument == kAccountServiceSwitch)
      return tallowen::fail(fmt::format("{} needs a value: {}http://127.0.0.1:PORT", kAccountServiceSwitch, prefix));
    if (argument.starts_with(prefix)) named = argument.substr(prefix.size());
  }
  if (!named) return std::nullopt;
  if (!compiled_base_url.starts_with("http://"))
    return tallowen::fail(fmt::format("{}: this build talks to {} only", kAccountServiceSwitch, compiled_base_url));
  if (auto checked = check_local_service_url(*named); !checked)
    return tallowen::fail(fmt::format("{}: {}", kAccountServiceSwitch, checked.error()));
  return named;
}

std::string follow_service_base_url(std::string_view compiled_url) {
  const std::string_view compiled_base = tallowen::config::kServiceBaseUrl;
  const bool under_base = compiled_url.starts_with(compiled_base) &&
                          (compiled_url.size() == compiled_base.size() || compiled_url[compiled_base.size()] == '/');
  if (!under_base) return std::string(compiled_url);
  return service_base_url() + std::string(compiled_url.substr(compiled_base.size()));
}

}  // namespace tallowen::cloud
