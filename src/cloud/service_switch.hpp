// The development switch `--account-service=URL` of `tallowen`: points the account client, and the focus sounds
// and update feed that live under the service, at a local account service on any loopback port, so that several
// test windows each talk to their own service. Only a build made for a local service takes it (its compiled base
// URL is itself plain http: the user's own socket, or a loopback address); a build for the maker's service
// refuses it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::cloud {

inline constexpr std::string_view kAccountServiceSwitch = "--account-service";

// Passes for the URL of a local service: "http://", a loopback address literal, ":" and a port (1-65535),
// nothing before or after.
tallowen::Status check_local_service_url(std::string_view url);

// The URL the last `--account-service=URL` of the arguments names, none without the switch. Fails for a value
// that is not a local service's URL, or when `compiled_base_url` (the build's own service) is not plain http.
tallowen::Result<std::optional<std::string>> account_service_switch(std::span<const std::string> arguments,
                                                                    std::string_view compiled_base_url);

// A compiled-in URL that lies under the compiled service base URL, moved under the base URL in use; any other
// URL as it is.
std::string follow_service_base_url(std::string_view compiled_url);

}  // namespace tallowen::cloud
