// Desktop notifications through the notification server of the session (libnotify). Without a server, or
// without a session bus, showing one fails with the library's error.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::shell {

// Names the application to the notification server. Call once, before the first notification.
tallowen::Status init_notifications(std::string_view app_name);

// Shows one notification; safe from any thread (one at a time). Title and body are plain text.
tallowen::Status show_desktop_notification(std::string_view title, std::string_view body);

// The body as the server reads it: servers may read a small markup language in bodies, so the text's own
// markup characters are escaped and control characters other than line breaks and tabs are dropped.
std::string notification_body(std::string_view body);

}  // namespace tallowen::shell
