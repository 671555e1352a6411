// The focus sounds of a local account service, served to the page through the application's own scheme
// (tallowen://app/sounds/<folder>/<file>): the page never connects to the service itself, and the account client
// fetches each file over the user's own socket, or from a loopback listener it checked is the user's. Sounds kept
// at an https location are loaded by the page from there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace tallowen::shell {

inline constexpr std::string_view kSoundsPath = "/sounds/";

// The sound base URL the page is given: the application's own path for a local service's sounds, else the
// compiled location (moved under the service in use).
std::string page_sound_base();

// The service URL of a sound path of the application's scheme ("/sounds/<folder>/<slug>.mp3", each part
// percent-encoded); none for a path outside that form.
std::optional<std::string> sound_file_url(std::string_view path, std::string_view service_sound_base);

// Answers a request for a sound path from the service, on a thread of its own; the request is finished on the
// main thread.
void answer_sound_request(WebKitURISchemeRequest* request, std::string_view path);

}  // namespace tallowen::shell
